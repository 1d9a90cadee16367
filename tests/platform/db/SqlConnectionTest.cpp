#include <gtest/gtest.h>

#include <filesystem>

#include "platform/db/DbError.h"
#include "platform/db/SqlConnection.h"
#include "platform/db/SqlDataSet.h"
#include "tests/platform/db/DbFixture.h"

namespace ostrel::db::test {
namespace {

using SqlConnectionTest = DbFixture;

TEST_F(SqlConnectionTest, BeforeConnectRunsBeforeEveryConnectAndItsParamsAreUsed) {
  // A second database the hook points the connection at; the connection's
  // own parameters name a file that does not exist.
  const std::string other = (dir().path() / "other.fdb").string();
  createDatabase(NewDatabase{other});
  {
    SqlConnection setup;
    setup.setParams(ParamList{{"Database", other}, {"User_Name", "SYSDBA"}});
    setup.executeDirect("CREATE TABLE MARK (NAME VARCHAR(10))");
    setup.executeDirect("INSERT INTO MARK VALUES ('other')");
  }

  SqlConnection conn("other.fdb");
  conn.setParam("Database", (dir().path() / "missing.fdb").string());
  int calls = 0;
  conn.setBeforeConnect([&](SqlConnection& c) {
    ++calls;
    EXPECT_FALSE(c.connected());
    c.setParams(ParamList{{"Database", other}, {"User_Name", "sysdba"}});
    c.setParam("User_Name", "SYSDBA");
  });

  SqlDataSet ds(&conn);
  ds.setCommandText("SELECT NAME FROM MARK");
  ds.open();
  EXPECT_EQ(calls, 1);
  ASSERT_EQ(ds.recordCount(), 1u);
  EXPECT_EQ(std::get<std::string>(ds.rows()[0][0]), "other");
  EXPECT_EQ(conn.params().entries().size(), 2u);

  ds.close();
  conn.open();  // already connected: no second run
  EXPECT_EQ(calls, 1);
  conn.close();
  conn.executeDirect("INSERT INTO MARK VALUES ('again')");
  EXPECT_EQ(calls, 2);
}

TEST_F(SqlConnectionTest, KeepConnectionOffClosesWithTheLastOpenDataSet) {
  SqlConnection conn;
  conn.setParams(params());
  conn.setKeepConnection(false);
  SqlDataSet a(&conn), b(&conn);
  a.setCommandText("SELECT 1 FROM RDB$DATABASE");
  b.setCommandText("SELECT 2 FROM RDB$DATABASE");
  a.open();
  b.open();
  EXPECT_TRUE(conn.connected());
  a.close();
  EXPECT_TRUE(conn.connected());
  b.close();
  EXPECT_FALSE(conn.connected());

  // A failed open on such a connection does not leave it connected.
  a.setCommandText("SELECT * FROM NO_SUCH_TABLE");
  EXPECT_THROW(a.open(), DbError);
  EXPECT_FALSE(conn.connected());

  SqlConnection keep;
  keep.setParams(params());
  SqlDataSet c(&keep);
  c.setCommandText("SELECT 1 FROM RDB$DATABASE");
  c.open();
  c.close();
  EXPECT_TRUE(keep.connected());
}

TEST_F(SqlConnectionTest, CloseClosesEveryDataSetOnIt) {
  auto conn = connect();
  SqlDataSet a(conn.get()), b(conn.get());
  a.setCommandText("SELECT 1 FROM RDB$DATABASE");
  b.setCommandText("SELECT 2 FROM RDB$DATABASE");
  a.open();
  b.open();
  conn->close();
  EXPECT_FALSE(conn->connected());
  EXPECT_FALSE(a.active());
  EXPECT_FALSE(b.active());
  a.open();  // connects again
  EXPECT_TRUE(conn->connected());
}

TEST_F(SqlConnectionTest, FailedStatementsThrowFirebirdTextAndLeaveTheConnectionUsable) {
  auto conn = connect();
  conn->executeDirect("CREATE TABLE T (ID INTEGER NOT NULL PRIMARY KEY)");
  conn->executeDirect("INSERT INTO T VALUES (1)");

  try {
    conn->executeDirect("INSERT INTO T VALUES (1)");
    FAIL() << "duplicate key accepted";
  } catch (const DbError& e) {
    EXPECT_NE(std::string(e.what()).find("PRIMARY"), std::string::npos) << e.what();
    EXPECT_EQ(e.sqlCode(), -803);
    EXPECT_NE(e.gdsCode(), 0);
  }

  SqlDataSet ds(conn.get());
  ds.setCommandText("SELECT * FROM NO_SUCH_TABLE");
  try {
    ds.open();
    FAIL() << "unknown table accepted";
  } catch (const DbError& e) {
    EXPECT_NE(std::string(e.what()).find("Table unknown"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("NO_SUCH_TABLE"), std::string::npos) << e.what();
    EXPECT_EQ(e.sqlCode(), -204);
  }
  EXPECT_FALSE(ds.active());
  EXPECT_THROW(conn->executeDirect("SELEC garbage"), DbError);

  // Still usable, and the failed insert left no transaction behind: a DDL
  // change on the table from the same connection succeeds.
  EXPECT_TRUE(conn->connected());
  conn->executeDirect("INSERT INTO T VALUES (2)");
  conn->executeDirect("ALTER TABLE T ADD NAME VARCHAR(10)");
  ds.setCommandText("SELECT COUNT(*) FROM T");
  ds.open();
  EXPECT_EQ(std::get<std::int64_t>(ds.rows()[0][0]), 2);
}

TEST_F(SqlConnectionTest, MissingDatabaseThrowsAndStaysClosed) {
  SqlConnection conn;
  conn.setParam("Database", (dir().path() / "nothing.fdb").string());
  EXPECT_THROW(conn.open(), DbError);
  EXPECT_FALSE(conn.connected());
  SqlConnection noDatabase;
  EXPECT_THROW(noDatabase.open(), DbError);
}

TEST_F(SqlConnectionTest, ExecuteBindsParametersAndCountsRows) {
  auto conn = connect();
  conn->executeDirect("CREATE TABLE T (ID INTEGER, NAME VARCHAR(40))");
  // A value that would break a statement built by text goes in unharmed.
  const std::string tricky = "O'Brien'); DELETE FROM T; --";
  EXPECT_EQ(conn->execute("INSERT INTO T VALUES (?, ?)", {std::int32_t{1}, tricky}), 1);
  EXPECT_EQ(conn->execute("INSERT INTO T VALUES (?, ?)", {std::string("2"), data::Null{}}), 1);
  EXPECT_EQ(conn->execute("UPDATE T SET NAME = 'x' WHERE ID > ?", {std::int64_t{0}}), 2);
  EXPECT_THROW(conn->execute("INSERT INTO T VALUES (?, ?)", {std::int32_t{1}}), DbError);
  EXPECT_THROW(conn->execute("INSERT INTO T VALUES (?, ?)", {std::string("abc"), data::Null{}}), DbError);
  EXPECT_EQ(std::get<std::int64_t>(scalar("SELECT COUNT(*) FROM T")), 2);

  conn->execute("UPDATE T SET NAME = ? WHERE ID = ?", {tricky, std::int32_t{1}});
  EXPECT_EQ(std::get<std::string>(scalar("SELECT NAME FROM T WHERE ID = 1")), tricky);
}

TEST_F(SqlConnectionTest, TwoConnectionsOnOneFileAtOnce) {
  auto writer = connect();
  auto reader = connect("");
  writer->executeDirect("CREATE TABLE T (ID INTEGER)");
  SqlDataSet ds(reader.get());
  ds.setCommandText("SELECT COUNT(*) FROM T");
  ds.open();
  EXPECT_EQ(std::get<std::int64_t>(ds.rows()[0][0]), 0);

  writer->executeDirect("INSERT INTO T VALUES (1)");
  ds.close();
  ds.open();  // sees the other connection's committed row
  EXPECT_EQ(std::get<std::int64_t>(ds.rows()[0][0]), 1);
  EXPECT_TRUE(writer->connected());
  EXPECT_TRUE(reader->connected());

  // Neither holds a transaction open between statements: the reader's
  // still-open dataset does not stop the writer from dropping the table.
  writer->executeDirect("DROP TABLE T");
}

}  // namespace
}  // namespace ostrel::db::test
