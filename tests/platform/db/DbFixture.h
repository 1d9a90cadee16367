#pragma once
// A fresh embedded database in a temporary folder for each test, created
// through the client library, with helpers to open connections on it.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/db/DatabaseFile.h"
#include "platform/db/SqlConnection.h"
#include "platform/db/SqlDataSet.h"
#include "tests/support/TempDir.h"

namespace ostrel::db::test {

class DbFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dbPath_ = (dir_.path() / "test.fdb").string();
    createDatabase(NewDatabase{dbPath_});
  }

  const std::string& dbPath() const { return dbPath_; }
  const ostrel::test::TempDir& dir() const { return dir_; }

  // Parameters of a connection to the test database; `charSet` empty means
  // no connection character set (NONE).
  ParamList params(const std::string& charSet = "UTF8") const {
    ParamList p{{"Database", dbPath_}, {"User_Name", "SYSDBA"}, {"SQLDialect", "3"}};
    if (!charSet.empty()) p.set("ServerCharSet", charSet);
    return p;
  }

  std::unique_ptr<SqlConnection> connect(const std::string& charSet = "UTF8") {
    auto c = std::make_unique<SqlConnection>("test.fdb");
    c->setParams(params(charSet));
    c->open();
    return c;
  }

  // The rows of `sql` on a connection of its own.
  std::vector<data::Row> query(const std::string& sql) {
    auto c = connect();
    SqlDataSet ds(c.get());
    ds.setCommandText(sql);
    ds.open();
    return ds.rows();
  }

  // A single value of `sql` (first column of the first row).
  data::Value scalar(const std::string& sql) {
    auto rows = query(sql);
    if (rows.empty()) return data::Null{};
    return rows[0][0];
  }

 private:
  ostrel::test::TempDir dir_{"ostrel-db"};
  std::string dbPath_;
};

}  // namespace ostrel::db::test
