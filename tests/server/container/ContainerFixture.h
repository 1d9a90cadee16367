#pragma once
// A program folder from the builder, the process-wide folders derived from
// it, and a container listening on 127.0.0.1 and a free port ("Port=0" in
// ostrel.ini), with clients that log in over TCP like the real programs.
// The library databases are embedded, or reached through the test Firebird
// server when a suite runs InBothDatabaseModes (a test then checks
// IsSkipped() after this SetUp: it skips where no server is installed).

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/db/SqlConnection.h"
#include "platform/db/SqlDataSet.h"
#include "platform/rpc/Client.h"
#include "server/container/ServerContainerUnit1.h"
#include "server/core/DataFolders.h"
#include "server/core/Secrets.h"
#include "server/core/AccountRegistry.h"
#include "server/core/ServerGlobals.h"
#include "tests/support/DatabaseMode.h"
#include "tests/support/DbCheck.h"
#include "tests/support/FirebirdServer.h"
#include "tests/support/ProgramFolder.h"
#include "tests/support/TempDir.h"

namespace ostrel::test {

// Waits until `condition` holds, for a generous time at most, so that a
// fault fails the test instead of hanging it. Asserts nothing about speed.
inline bool eventually(const std::function<bool()>& condition) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class ContainerFixture : public ::testing::Test {
 protected:
  ContainerFixture() = default;
  // The program folder as `programSubfolder` of its temporary folder.
  explicit ContainerFixture(const std::string& programSubfolder) : folder(programSubfolder) {}

  virtual DatabaseMode databaseMode() const { return DatabaseMode::Embedded; }

  void SetUp() override {
    if (databaseMode() == DatabaseMode::Server) {
      OSTREL_REQUIRE_FIREBIRD_SERVER();
      folder.useDatabaseHost(sharedFirebirdServer().host());
    }
    methods::resetServerGlobals();
    methods::setAppDir(folder.dir());
    methods::InitDataFolders();
  }
  void TearDown() override {
    server.reset();
    methods::resetServerGlobals();
  }

  // Writes ostrel.ini: "Port=0" and the given lines, CR LF ended.
  void writeOptions(const std::vector<std::string>& lines, bool withPort = true) {
    std::string text = withPort ? "[Server]\r\nPort=0\r\n" : "[Server]\r\n";
    for (const auto& line : lines) text += line + "\r\n";
    writeFile(folder.path() / "ostrel.ini", text);
    optionsWritten = true;
  }

  // Creates the container; a test that needs its own options writes them
  // first. Housekeeping ticks come only when a test calls Timer1Timer().
  container::TLibServer& start() {
    if (!optionsWritten) writeOptions({});
    container::ContainerSettings settings;
    settings.bindAddress = "127.0.0.1";
    settings.housekeepingPeriod = std::chrono::hours(1);
    // Tests refuse many logins on purpose; the slowing of failed logins
    // has tests of its own.
    settings.loginThrottle.firstDelay = std::chrono::milliseconds(1);
    settings.loginThrottle.maxDelay = std::chrono::milliseconds(2);
    settings.module = moduleSettings;
    settings.accountRefusalTime = accountRefusalTime;
    server = std::make_unique<container::TLibServer>(settings);
    return *server;
  }

  rpc::ClientOptions options(const std::string& user, const std::string& password,
                             const std::string& uniqueId = {}) const {
    rpc::ClientOptions o;
    o.host = "127.0.0.1";
    o.port = server->port();
    o.user = user;
    o.password = password;
    o.uniqueId = uniqueId;
    o.filterSettings.pc1Key = methods::TransportKey();
    o.connectTimeout = std::chrono::seconds(60);
    return o;
  }

  std::unique_ptr<rpc::Client> connect(const std::string& user, const std::string& password,
                                       const std::string& uniqueId = {}) const {
    auto client = std::make_unique<rpc::Client>();
    client->connect(options(user, password, uniqueId));
    return client;
  }

  // The refusal text of a login, or empty when it was accepted.
  std::string refusal(const std::string& user, const std::string& password,
                      const std::string& uniqueId = {}) const {
    try {
      auto client = connect(user, password, uniqueId);
      client->close();
      return {};
    } catch (const rpc::RpcError& e) {
      std::string text = e.what();
      return text.empty() ? "refused" : text;
    }
  }

  std::string admin() const { return folder.logins().adminId; }
  std::string adminPass() const { return folder.logins().adminPass; }

  static std::vector<data::Row> query(const std::filesystem::path& database, const std::string& sql) {
    return queryDatabase(database, sql);
  }
  static void execute(const std::filesystem::path& database, const std::string& sql) {
    executeOnDatabase(database, sql);
  }

  std::vector<data::Row> sessionsRows(
      const std::string& columns = "SESSIONID, IPADDR, USERID, PROGRAM, ACCOUNTID") const {
    return query(folder.servlogDb(), "SELECT " + columns + " FROM SESSIONS ORDER BY ID");
  }
  std::vector<data::Row> logRows(
      const std::string& columns = "SESSIONID, IPADDR, USERID, PROGRAM, ACCOUNTID, NOTE") const {
    return query(folder.servlogDb(), "SELECT " + columns + " FROM LOG ORDER BY ID");
  }

  static std::string text(const data::Value& value) { return data::valueToText(value); }

  // Whether `table` of the session log has the column ACCOUNTID.
  bool hasAccountId(const std::string& table) const {
    return !query(folder.servlogDb(),
                  "SELECT 1 FROM RDB$RELATION_FIELDS WHERE RDB$RELATION_NAME = '" + table +
                      "' AND RDB$FIELD_NAME = 'ACCOUNTID'")
                .empty();
  }

  ProgramFolder folder;
  bool optionsWritten = false;
  std::unique_ptr<container::TLibServer> server;
  // The settings of the sessions' modules of the container start() makes.
  methods::ModuleSettings moduleSettings;
  // How soon that container answers a refused account login.
  std::chrono::milliseconds accountRefusalTime = container::kAccountRefusalTime;
};

}  // namespace ostrel::test
