#pragma once
// A real Firebird server for tests that need the database over TCP.
//
// The server is Debian's firebird3.0-server binary, started from a private
// Firebird root of its own: its own security database with a freshly drawn
// SYSDBA password, RemoteServicePort on a free port of 127.0.0.1, and
// UdfAccess limited to the build's folder of the external function module.
// It never touches a system-wide Firebird service: another port, another
// security database, and the test process's own lock folder, which it
// shares with the process's embedded attachments so that a test can still
// read and change the same database files directly (both run SuperClassic).
//
// A server is stopped by its process id when the object goes, and dies with
// the test process if that ends first.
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

class FirebirdServer {
 public:
  // The server program: OSTREL_FIREBIRD_SERVER when set, else
  // /usr/sbin/firebird.
  static std::string binary();
  // Whether the server program is installed (an executable file).
  static bool installed();

  // Starts a server; throws std::runtime_error with the server's own log
  // when it cannot be started.
  FirebirdServer();
  ~FirebirdServer();
  FirebirdServer(const FirebirdServer&) = delete;
  FirebirdServer& operator=(const FirebirdServer&) = delete;

  // Ends the server process (SIGTERM, then SIGKILL) and waits for it.
  void stop();
  // Starts the server again after stop(), on the same port with the same
  // root, as a database server that comes back after an outage; throws
  // std::runtime_error with the server's log when it does not come up.
  void restart();

  pid_t pid() const { return pid_; }
  int port() const { return port_; }
  // The host part of a connection string: "127.0.0.1/<port>".
  std::string host() const;
  // A database as clients of this server name it: host() + ":" + file.
  std::string database(const std::filesystem::path& file) const;
  // The password of SYSDBA in the server's own security database.
  const std::string& password() const { return password_; }
  // The server's private Firebird root.
  const std::filesystem::path& root() const { return temp_.path(); }

 private:
  void createSecurityDatabase();
  // Starts the server on `port`; false when it ended before listening.
  bool startOn(int port);

  TempDir temp_{"ostrel-fbserver"};
  std::string password_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// One server for the whole test process, started at its first use and
// stopped when the process ends. Its SYSDBA password is put into
// OSTREL_SYSDBA_PASSWORD, where the server code under test reads it.
FirebirdServer& sharedFirebirdServer();

}  // namespace ostrel::test

// Skips the current test, with the reason, when no server program is
// installed.
#define OSTREL_REQUIRE_FIREBIRD_SERVER()                                                       \
  do {                                                                                          \
    if (!::ostrel::test::FirebirdServer::installed())                                           \
      GTEST_SKIP() << "no Firebird server program at " << ::ostrel::test::FirebirdServer::binary() \
                   << " (install firebird3.0-server)";                                          \
  } while (false)
