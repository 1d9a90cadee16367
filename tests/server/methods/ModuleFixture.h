#pragma once
// A program folder made by the builder, with the process-wide folders
// derived from it, ready for TServerMethods1 instances.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/db/SqlConnection.h"
#include "platform/db/SqlDataSet.h"
#include "server/methods/DataFolders.h"
#include "server/methods/ServerGlobals.h"
#include "server/methods/ServerMethodsUnit1.h"
#include "tests/support/ProgramFolder.h"

namespace ostrel::test {

class ModuleFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    methods::resetServerGlobals();
    methods::setBusyWaitPolicy({});
    methods::setAppDir(folder.dir());
    methods::InitDataFolders();
  }
  void TearDown() override {
    methods::setBusyWaitPolicy({});
    methods::resetServerGlobals();
  }

  std::unique_ptr<methods::TServerMethods1> newModule() {
    return std::make_unique<methods::TServerMethods1>();
  }

  // Runs a query on `database` through a connection of its own and returns
  // the rows.
  static std::vector<db::Row> query(const std::filesystem::path& database, const std::string& sql,
                                    const std::string& charset = "") {
    db::SqlConnection connection("check");
    connection.setParams({{"Database", database.string()}, {"User_Name", "SYSDBA"},
                          {"Password", "masterkey"}, {"ServerCharSet", charset}});
    db::SqlDataSet dataSet(&connection);
    dataSet.setCommandText(sql);
    dataSet.open();
    auto rows = dataSet.rows();
    connection.close();
    return rows;
  }

  static void execute(const std::filesystem::path& database, const std::string& sql) {
    db::SqlConnection connection("check");
    connection.setParams({{"Database", database.string()}, {"User_Name", "SYSDBA"},
                          {"Password", "masterkey"}});
    connection.executeDirect(sql);
    connection.close();
  }

  ProgramFolder folder;
};

}  // namespace ostrel::test
