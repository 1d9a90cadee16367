#pragma once
// The one Firebird root and lock folder of a test process.
//
// The Firebird client reads FIREBIRD and FIREBIRD_LOCK once per process, so
// the test main sets both before any test runs; every program folder a test
// makes, and every server, gbak or isql-fb a test starts, shares them.

#include <filesystem>

namespace ostrel::test {

// Creates the process's Firebird root (unless FIREBIRD is already set) and
// exports FIREBIRD and FIREBIRD_LOCK. Called by the test mains.
void initTestFirebird();

// The build's folder of the external function module libtavenor.so, from
// which the process's root (when the test main made it) and the test
// Firebird servers load external functions.
std::filesystem::path testUdfFolder();

// The root in force for this process.
std::filesystem::path testFirebirdRoot();

}  // namespace ostrel::test
