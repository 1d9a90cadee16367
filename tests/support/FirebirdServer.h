#pragma once
// Real Firebird servers for tests that need the database over TCP.
//
// A server is Debian's firebird3.0-server binary, started from a private
// Firebird root of its own: its own security database with a freshly drawn
// SYSDBA password, RemoteServicePort on a free port of 127.0.0.1, and
// UdfAccess limited to the build's folder of the external function module.
// It runs as its own unprivileged user (serverAccount(): Debian's
// `firebird` when the tests run as root), as a package install runs it, so
// it reaches only the folders it was given rights to (letServerUserIn, or
// what ProgramFolder::useDatabaseHost grants as the setup tool does). It
// never touches a system-wide Firebird service: another port, another
// security database, and the tests' own lock folder, which it shares with
// their embedded attachments so that a test can still read and change the
// same database files directly (both run SuperClassic).
//
// Tests that need a server begin with OSTREL_REQUIRE_FIREBIRD_SERVER(),
// which skips the test only when the server binary is not installed; any
// other failure to start fails the test.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <filesystem>
#include <string>

#include "tests/support/TempDir.h"

namespace ostrel::test {

// Where clients reach a running server.
class FirebirdEndpoint {
 public:
  int port() const { return port_; }
  // The server process.
  pid_t pid() const { return pid_; }
  // The host part of a connection string: "127.0.0.1/<port>".
  std::string host() const;
  // A database as clients of this server name it: host() + ":" + file.
  std::string database(const std::filesystem::path& file) const;
  // The password of SYSDBA in the server's own security database.
  const std::string& password() const { return password_; }

 protected:
  int port_ = 0;
  pid_t pid_ = -1;
  std::string password_;
};

// The settings a server runs with: the tests' own (SuperClassic, the
// tests' lock folder, so that embedded attachments in the test process can
// open the same files), or Debian's packaged firebird.conf as a site's
// server runs it (the package's defaults: Super, its own page cache and
// lock folder, no wire compression), for measuring against Firebird as it
// ships. A Packaged server must be given database files no other process
// opens.
enum class FirebirdServerSettings { Tests, Packaged };

// A server of one test's own, which it may stop and start again.
class FirebirdServer : public FirebirdEndpoint {
 public:
  // Where the packaged settings are read from.
  static constexpr const char* kPackagedConf = "/etc/firebird/3.0/firebird.conf";

  // The server program: OSTREL_FIREBIRD_SERVER when set, else
  // /usr/sbin/firebird.
  static std::string binary();
  // Whether the server program is installed (an executable file).
  static bool installed();

  // Starts a server; throws std::runtime_error with the server's own log
  // when it cannot be started. It is stopped by its process id when the
  // object goes, and dies with the thread that started it if that ends
  // first.
  explicit FirebirdServer(FirebirdServerSettings settings = FirebirdServerSettings::Tests);
  ~FirebirdServer();
  FirebirdServer(const FirebirdServer&) = delete;
  FirebirdServer& operator=(const FirebirdServer&) = delete;

  // Ends the server process (SIGTERM, then SIGKILL) and waits for it.
  void stop();
  // Starts the server again after stop(), on the same port with the same
  // root, as a database server that comes back after an outage; throws
  // std::runtime_error with the server's log when it does not come up.
  void restart();
  // Whether the process still runs (and is not yet reaped).
  bool running();

  // The server's private Firebird root (owned by the server's user).
  const std::filesystem::path& root() const { return temp_.path(); }

 private:
  void createSecurityDatabase();
  // Starts the server on `port`; false when it ended before listening.
  bool startOn(int port);

  TempDir temp_{"ostrel-fbserver"};
  std::string lockFolder_;
};

// The server shared by every test process of one build: started by the
// first process that needs it, kept by a small process of its own (a copy
// of that test program) while any test process still uses it, and ended
// some seconds after the last one is gone. Tests keep apart by using
// database files of their own. Its SYSDBA password is put into
// OSTREL_SYSDBA_PASSWORD, where the server code under test reads it, at
// every call. A test that stops or breaks its server uses a FirebirdServer
// of its own instead.
const FirebirdEndpoint& sharedFirebirdServer();

// The test mains call this first: a test program started as the keeper of
// the shared server does only that, and true is returned with its exit
// code; otherwise false.
bool runFirebirdKeeperIfAsked(int& exitCode);

}  // namespace ostrel::test

// Skips the current test, with the reason, when no server program is
// installed.
#define OSTREL_REQUIRE_FIREBIRD_SERVER()                                                       \
  do {                                                                                          \
    if (!::ostrel::test::FirebirdServer::installed())                                           \
      GTEST_SKIP() << "no Firebird server program at " << ::ostrel::test::FirebirdServer::binary() \
                   << " (install firebird3.0-server)";                                          \
  } while (false)
