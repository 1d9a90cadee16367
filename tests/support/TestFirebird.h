#pragma once
// The one Firebird root and lock folder of the tests, and the user their
// Firebird servers run as.
//
// The Firebird client reads FIREBIRD and FIREBIRD_LOCK once per process, so
// the test main sets both before any test runs. All test processes of one
// build share one root and lock folder (in the build's test cache): a test
// Firebird server, shared by the processes too, and every process's
// embedded attachments then keep their locks in one place, so that a test
// can read and change directly the files the server has open. Every
// program folder a test makes, and every gbak or isql-fb it starts, shares
// them as well.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace ostrel::test {

// Sets up the tests' Firebird root (unless FIREBIRD is already set) and
// exports FIREBIRD and FIREBIRD_LOCK. Called by the test mains.
void initTestFirebird();

// The build's folder of the external function module libtavenor.so, from
// which the tests' root and the test Firebird servers load external
// functions. Its configuration is shared by the build's test processes
// (OSTREL_TAVENOR_CONF, with its key in OSTREL_LIBRARY_KEY, both set by
// initTestFirebird and inherited by the servers they start).
std::filesystem::path testUdfFolder();

// Writes a module configuration `conf` with `key` and the library folders
// `folders`, readable by its owner only (a test that checks what the module
// refuses points OSTREL_TAVENOR_CONF at one of its own).
void writeTestUdfConfig(const std::filesystem::path& conf, const std::string& key,
                        const std::vector<std::filesystem::path>& folders);

// The root in force for this process.
std::filesystem::path testFirebirdRoot();

// The folder shared by the test processes of one build (templates, the
// shared root, the shared server's state): OSTREL_TEST_CACHE when set, else
// the build's test-cache/.
std::filesystem::path testCacheFolder();

// The account the test Firebird servers run as, the way a package install
// runs its server: the user OSTREL_FIREBIRD_USER names, else "firebird"
// (the user of Debian's firebird3.0-server). Only a root process can start
// a program as another user; elsewhere the servers run as the test's own
// user and `separate` is false. Throws std::runtime_error when the process
// is root and the user does not exist.
struct ServerAccount {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  bool separate = false;
};
const ServerAccount& serverAccount();

// Lets the servers' user read and write `folder`, everything in it and
// everything made in it later (access control lists, as the setup tool
// grants them on a program folder), and pass through the folders above
// it that others may not pass. Nothing when the servers run as the test's
// own user. Throws std::runtime_error when the rights cannot be set.
void letServerUserIn(const std::filesystem::path& folder);

// Lets the servers' group read `file` (owner read-write, group read), the
// way a site gives the database server the module's configuration. Nothing
// when the servers run as the test's own user.
void letServerUserRead(const std::filesystem::path& file);

// Lets the servers' user pass through `folder` and the folders above it
// that others may not pass; nothing more.
void letServerUserPass(const std::filesystem::path& folder);

}  // namespace ostrel::test
