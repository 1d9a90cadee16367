#include <gtest/gtest.h>

#include <string>

#include "tests/support/ProgramFolder.h"
#include "tests/support/TempDir.h"
#include "tests/support/ChildProcess.h"
#include "tests/tools/setup/SetupTestHelpers.h"

namespace ostrel::setup {
namespace {

using test::column;
using test::openDatabase;
using test::scalar;

TEST(SessionLogTest, TakesTheServersRowsAndAssignsIds) {
  test::ProgramFolder folder;
  auto db = openDatabase(folder.servlogDb());

  // Rows as the connect handler writes them before ACCOUNTID exists: dates
  // as 'M/dd/yyyy' and times as 'HH:MM' text.
  db.execute("INSERT INTO SESSIONS (SESSIONID, IPADDR, USERID, PROGRAM, STARTDATE, STARTTIME) "
             "VALUES('s1', '127.0.0.1', 'admin', 'Admin Program', '12/31/2022', '09:05')");
  db.execute("INSERT INTO SESSIONS (SESSIONID, IPADDR, USERID, PROGRAM, STARTDATE, STARTTIME) "
             "VALUES('s2', '::1', 'io', 'IO Utility', '9/05/2022', '23:59')");
  const auto rows = db.query("SELECT ID, SESSIONID, STARTDATE, STARTTIME, CANCEL FROM SESSIONS ORDER BY ID");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_GT(std::stoi(*rows[0][0]), 0);
  EXPECT_GT(std::stoi(*rows[1][0]), std::stoi(*rows[0][0]));
  EXPECT_EQ(rows[0][1], "s1");
  EXPECT_EQ(rows[0][2], "2022-12-31");
  EXPECT_EQ(rows[0][3]->substr(0, 8), "09:05:00");
  EXPECT_EQ(rows[1][2], "2022-09-05");
  EXPECT_EQ(rows[1][3]->substr(0, 5), "23:59");
  EXPECT_FALSE(rows[0][4].has_value());

  // The server's start-up adds ACCOUNTID to both tables with exactly these
  // statements; afterwards rows carry the account and move to LOG.
  db.execute("ALTER TABLE SESSIONS ADD ACCOUNTID VARCHAR(    80) CHARACTER SET UTF8  COLLATE UTF8");
  db.execute("ALTER TABLE LOG ADD ACCOUNTID VARCHAR(    80) CHARACTER SET UTF8  COLLATE UTF8");
  db.execute("INSERT INTO SESSIONS (SESSIONID, IPADDR, USERID, PROGRAM, STARTDATE, STARTTIME, ACCOUNTID) "
             "VALUES('s3', '10.0.0.7', 'search', 'Search Utility', '1/02/2023', '00:00', 'acme')");
  db.execute("UPDATE SESSIONS SET CANCEL = 'Y' WHERE SESSIONID = 's3'");
  db.execute("INSERT INTO LOG (SESSIONID, IPADDR, USERID, PROGRAM, STARTDATE, STARTTIME, ENDDATE, ENDTIME, NOTE, "
             "ACCOUNTID) VALUES('s3', '10.0.0.7', 'search', 'Search Utility', '1/02/2023', '00:00', '1/03/2023', "
             "'12:30', 'cancelled', 'acme')");
  db.execute("INSERT INTO LOG (SESSIONID, IPADDR, USERID, PROGRAM, STARTDATE, STARTTIME, ENDDATE, ENDTIME, NOTE, "
             "ACCOUNTID) VALUES('s1', '127.0.0.1', 'admin', 'Admin Program', '12/31/2022', '09:05', '12/31/2022', "
             "'10:00', '', '')");
  EXPECT_EQ(column(db, "SELECT SESSIONID FROM LOG ORDER BY ID DESC"), (std::vector<std::string>{"s1", "s3"}));
  EXPECT_EQ(scalar(db, "SELECT ENDDATE || ' ' || NOTE || ' ' || ACCOUNTID FROM LOG WHERE SESSIONID = 's3'"),
            "2023-01-03 cancelled acme");
  EXPECT_EQ(scalar(db, "SELECT SESSIONID FROM SESSIONS WHERE CANCEL='Y'"), "s3");
}

TEST(SessionLogTest, TwoProcessesShareTheSessionLog) {
  test::ProgramFolder folder;
  // This process holds the session log open for the whole test, as the
  // server does, while a second process (isql-fb, embedded, with the same
  // Firebird root and lock folder) writes to it.
  auto db = openDatabase(folder.servlogDb());
  db.execute("INSERT INTO SESSIONS (SESSIONID, STARTDATE, STARTTIME) VALUES ('parent', '12/31/2022', '09:05')");

  test::TempDir scripts;
  const auto script = scripts.path() / "child.sql";
  test::writeFile(script,
                  "INSERT INTO SESSIONS (SESSIONID, IPADDR, USERID, PROGRAM, STARTDATE, STARTTIME) "
                  "VALUES ('child', '127.0.0.1', 'admin', 'Admin Program', '1/15/2024', '14:45');\n"
                  "COMMIT;\n"
                  "SELECT 'ROWS=' || COUNT(*) FROM SESSIONS;\n");
  const test::ChildResult child =
      test::runChild({"isql-fb", "-q", "-b", "-ch", "UTF8", "-i", script.string(), folder.servlogDb().string()},
                     {{"ISC_USER", "SYSDBA"}, {"ISC_PASSWORD", setup::defaultSysdbaPassword()}});
  ASSERT_EQ(child.exitCode, 0) << child.output;
  EXPECT_NE(child.output.find("ROWS=2"), std::string::npos) << child.output;

  // The holder sees the other process's row, with a newer ID.
  EXPECT_EQ(column(db, "SELECT SESSIONID FROM SESSIONS ORDER BY ID"),
            (std::vector<std::string>{"parent", "child"}));
  EXPECT_EQ(scalar(db, "SELECT STARTDATE FROM SESSIONS WHERE SESSIONID = 'child'"), "2024-01-15");
}

}  // namespace
}  // namespace ostrel::setup
