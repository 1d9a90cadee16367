#pragma once
// A program folder made by the builder, with the main library's folders
// derived from it, ready for TServerMethods1 instances. The library
// databases are embedded, or reached through the test Firebird server when
// a suite runs InBothDatabaseModes (a test then checks IsSkipped() after
// this SetUp: it skips where no server is installed).

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "server/core/AccountRegistry.h"
#include "server/core/ServerGlobals.h"
#include "server/methods/ServerMethodsUnit1.h"
#include "tests/support/DatabaseMode.h"
#include "tests/support/DbCheck.h"
#include "tests/support/FirebirdServer.h"
#include "tests/support/ProgramFolder.h"

namespace ostrel::test {

class ModuleFixture : public ::testing::Test {
 protected:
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
  void TearDown() override { methods::resetServerGlobals(); }

  // A module of the main library's account, or of `account`.
  std::unique_ptr<methods::TServerMethods1> newModule(
      std::shared_ptr<methods::AccountContext> account = methods::MainAccount()) {
    return std::make_unique<methods::TServerMethods1>(std::move(account), moduleSettings);
  }
  static methods::AccountContext& main() { return *methods::MainAccount(); }

  static std::vector<data::Row> query(const std::filesystem::path& database, const std::string& sql) {
    return queryDatabase(database, sql);
  }
  static void execute(const std::filesystem::path& database, const std::string& sql) {
    executeOnDatabase(database, sql);
  }

  ProgramFolder folder;
  // The settings of the modules newModule() makes from then on.
  methods::ModuleSettings moduleSettings;
};

}  // namespace ostrel::test
