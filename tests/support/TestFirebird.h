#pragma once
// The one Firebird root and lock folder of a test process.
//
// The Firebird client reads FIREBIRD and FIREBIRD_LOCK once per process, so
// the test main sets both before any test runs; every program folder a test
// makes, and every server, gbak or isql-fb a test starts, shares them.

#include <filesystem>
#include <string>
#include <vector>

namespace ostrel::test {

// Creates the process's Firebird root (unless FIREBIRD is already set) and
// exports FIREBIRD and FIREBIRD_LOCK. Called by the test mains.
void initTestFirebird();

// The process's own folder of the external function module: a copy of the
// build's libtavenor.so with a tavenor.conf of its own, whose key the test
// main puts into OSTREL_LIBRARY_KEY and which admits every folder below
// the temporary folder. The process's root (when the test main made it)
// and the test Firebird servers load external functions from there.
std::filesystem::path testUdfFolder();

// Rewrites the test module's tavenor.conf with `key` and the library
// folders `folders` (a test that checks what the module refuses).
void writeTestUdfConfig(const std::string& key, const std::vector<std::filesystem::path>& folders);

// The root in force for this process.
std::filesystem::path testFirebirdRoot();

}  // namespace ostrel::test
