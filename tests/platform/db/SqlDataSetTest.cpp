/*
 * Exercises SqlDataSet against a live database through DbFixture. Each test gets a connection from
 * connect(), creates its tables with executeDirect, then sets command text, opens the data set and
 * checks fields(), rows() and origins(). The cases cover how each column kind maps to a FieldType
 * and a Value and back again through bound parameters. They also cover how text blobs and CHAR
 * padding depend on connection parameters, the table-list mode, statements that give no cursor,
 * duplicate column names, and large blobs.
 */
#include <gtest/gtest.h>

#include "platform/db/DbError.h"
#include "platform/db/SqlConnection.h"
#include "platform/db/SqlDataSet.h"
#include "platform/db/SqlQuery.h"
#include "tests/platform/db/DbFixture.h"

namespace ostrel::db::test {
namespace {

using SqlDataSetTest = DbFixture;

// One column per value kind the data set maps; the column order here is the order of the expected
// pairs below, so fields()[i] lines up with expected[i].
constexpr const char* kAllKinds =
    "CREATE TABLE KINDS ("
    " B BOOLEAN, S SMALLINT, I INTEGER, L BIGINT, F FLOAT, D DOUBLE PRECISION,"
    " N NUMERIC(9,2), N18 NUMERIC(18,4), V VARCHAR(20), C CHAR(4),"
    " DT DATE, TM TIME, TS TIMESTAMP, M BLOB SUB_TYPE TEXT, BIN BLOB SUB_TYPE BINARY)";

TEST_F(SqlDataSetTest, EveryValueKindRoundTrips) {
  auto conn = connect();
  conn->executeDirect(kAllKinds);
  conn->executeDirect(
      "INSERT INTO KINDS VALUES (TRUE, -7, 2147483647, -9000000000, 1.5, 0.1,"
      " -1234567.89, 12345678901234.5678, 'Zoë', 'ab',"
      " '2022-12-31', '23:59:59.9990', '2023-01-02 03:04:05.0600',"
      " 'long text', x'00FF10')");
  conn->executeDirect("INSERT INTO KINDS (I) VALUES (NULL)");

  SqlDataSet ds(conn.get());
  ds.setCommandText("SELECT * FROM KINDS ORDER BY I NULLS LAST");
  ds.open();
  ASSERT_EQ(ds.recordCount(), 2u);

  // Numeric values are an unscaled integer with a negative power-of-ten exponent, so -1234567.89
  // is {-123456789, -2}. CHAR(4) reads back padded to four characters, so 'ab' is 'ab  '. TIME and
  // TIMESTAMP fractions count ten-thousandths of a second, so .9990 is 9990 and .0600 is 600.
  const std::vector<std::pair<data::FieldType, data::Value>> expected = {
      {data::FieldType::Boolean, true},
      {data::FieldType::SmallInt, std::int32_t{-7}},
      {data::FieldType::Integer, std::int32_t{2147483647}},
      {data::FieldType::BigInt, std::int64_t{-9000000000}},
      {data::FieldType::Float, 1.5},
      {data::FieldType::Double, 0.1},
      {data::FieldType::Numeric, data::Numeric{-123456789, -2}},
      {data::FieldType::Numeric, data::Numeric{123456789012345678, -4}},
      {data::FieldType::String, std::string("Zoë")},
      {data::FieldType::FixedChar, std::string("ab  ")},
      {data::FieldType::Date, data::Date{2022, 12, 31}},
      {data::FieldType::Time, data::Time{23, 59, 59, 9990}},
      {data::FieldType::Timestamp, data::Timestamp{{2023, 1, 2}, {3, 4, 5, 600}}},
      {data::FieldType::WideMemo, data::Bytes{"long text"}},
      {data::FieldType::Blob, data::Bytes{std::string("\x00\xff\x10", 3)}},
  };
  ASSERT_EQ(ds.fields().size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(ds.fields()[i].name);
    EXPECT_EQ(ds.fields()[i].type, expected[i].first);
    EXPECT_EQ(ds.rows()[0][i], expected[i].second);
    EXPECT_TRUE(data::isNull(ds.rows()[1][i]));
  }
  // V at index 8 keeps its declared length of 20, and N at index 6 reports scale -2 from
  // NUMERIC(9,2).
  EXPECT_EQ(ds.fields()[8].size, 20);
  EXPECT_EQ(ds.fields()[6].scale, -2);
  // fieldIndex matches names without regard to case: "n18" finds N18 at index 7.
  EXPECT_EQ(ds.fieldIndex("n18"), 7);

  // The same values written back through bound parameters read the same.
  conn->executeDirect("DELETE FROM KINDS");
  // The expected values, in column order, become the fifteen positional parameters of the INSERT.
  std::vector<data::Value> params;
  for (const auto& e : expected) params.push_back(e.second);
  conn->execute("INSERT INTO KINDS VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)", params);
  // close then open runs the SELECT again, so the rows reflect the rewritten table rather than the
  // earlier two rows.
  ds.close();
  ds.open();
  ASSERT_EQ(ds.recordCount(), 1u);
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(ds.rows()[0][i], expected[i].second) << i;
}

TEST_F(SqlDataSetTest, TextBlobsAreWideMemoOnUnicodeConnectionsAndMemoOtherwise) {
  auto setup = connect();
  setup->executeDirect("CREATE TABLE T (V VARCHAR(10) CHARACTER SET UTF8, M BLOB SUB_TYPE TEXT CHARACTER SET UTF8)");
  setup->executeDirect("INSERT INTO T VALUES ('Zoë', 'Crème brûlée')");

  // Each case is a connection character set plus the UseUnicode flag, with the text blob type it
  // must give: a UTF8 connection or UseUnicode gives WideMemo, and the rest give Memo.
  struct Case {
    std::string charSet;
    bool useUnicode;
    data::FieldType memo;
  } cases[] = {
      {"UTF8", false, data::FieldType::WideMemo},
      {"", true, data::FieldType::WideMemo},
      {"", false, data::FieldType::Memo},
      {"NONE", false, data::FieldType::Memo},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.charSet + (c.useUnicode ? " unicode" : ""));
    SqlConnection conn;
    conn.setParams(params(c.charSet));
    if (c.useUnicode) conn.setParam("UseUnicode", "True");
    SqlDataSet ds(&conn);
    ds.setCommandText("SELECT V, M FROM T");
    ds.open();
    EXPECT_EQ(ds.fields()[1].type, c.memo);
    // Raw bytes as stored, whatever the connection character set.
    EXPECT_EQ(ds.rows()[0][1], data::Value(data::Bytes{"Crème brûlée"}));
    // The UTF8 VARCHAR reads as a UTF-8 string on every connection, whereas the blob beside it
    // comes back as Bytes.
    EXPECT_EQ(ds.rows()[0][0], data::Value(std::string("Zoë")));
  }
}

TEST_F(SqlDataSetTest, UnicodeTextWrittenOnUtf8ConnectionKeepsItsLetters) {
  auto conn = connect("UTF8");
  conn->executeDirect("CREATE TABLE T (ID INTEGER, C CHAR(3), V VARCHAR(10))");
  SqlQuery q(conn.get());
  q.setCommandText("INSERT INTO T VALUES (1, 'é', 'Ærø')");
  EXPECT_EQ(q.execSql(), 1);
  q.setCommandText("UPDATE T SET V = 'Ørsted' WHERE ID = 1");
  EXPECT_EQ(q.execSql(), 1);
  // execSql runs a statement that returns no rows and gives the number of rows it changed; the
  // query is not left active afterwards.
  EXPECT_FALSE(q.active());
  // A multi-byte CHAR keeps its declared number of characters, padded.
  EXPECT_EQ(std::get<std::string>(scalar("SELECT C FROM T")), "é  ");
  EXPECT_EQ(std::get<std::string>(scalar("SELECT V FROM T")), "Ørsted");

  // A second connection with TrimChar set reads the same CHAR(3) column with its trailing padding
  // removed.
  SqlConnection trim;
  trim.setParams(params());
  trim.setParam("TrimChar", "True");
  SqlDataSet ds(&trim);
  ds.setCommandText("SELECT C FROM T");
  ds.open();
  EXPECT_EQ(ds.rows()[0][0], data::Value(std::string("é")));
}

TEST_F(SqlDataSetTest, TableListModeListsUserTablesOnly) {
  auto conn = connect();
  conn->executeDirect("CREATE TABLE LIBRARY (ID INTEGER)");
  conn->executeDirect("CREATE TABLE BORROWERS (ID INTEGER)");
  conn->executeDirect("CREATE VIEW V_LIB AS SELECT ID FROM LIBRARY");
  conn->executeDirect("INSERT INTO LIBRARY VALUES (42)");

  SqlDataSet ds(conn.get());
  ds.setCommandText("SELECT ID FROM LIBRARY");
  // In schema-tables mode open ignores the command text and lists the user tables sorted by name,
  // with a RECNO counter from 1. The view V_LIB is not listed, so there are two rows.
  ds.setSchemaTables(true);
  ds.open();
  const int name = ds.fieldIndex("TABLE_NAME");
  ASSERT_GE(name, 0);
  ASSERT_GE(ds.fieldIndex("RECNO"), 0);
  ASSERT_EQ(ds.recordCount(), 2u);
  EXPECT_EQ(ds.rows()[0][static_cast<std::size_t>(name)], data::Value(std::string("BORROWERS")));
  EXPECT_EQ(ds.rows()[1][static_cast<std::size_t>(name)], data::Value(std::string("LIBRARY")));
  EXPECT_EQ(ds.rows()[1][static_cast<std::size_t>(ds.fieldIndex("RECNO"))], data::Value(std::int32_t{2}));

  ds.setCommandText("SELECT anything that is not SQL");  // ignored in this mode
  ds.open();
  EXPECT_EQ(ds.recordCount(), 2u);

  // Leaving schema-tables mode closes the data set, so the next open runs the command text again
  // and returns the LIBRARY row.
  ds.setSchemaTables(false);
  EXPECT_FALSE(ds.active());
  ds.setCommandText("SELECT ID FROM LIBRARY");
  ds.open();
  ASSERT_EQ(ds.recordCount(), 1u);
  EXPECT_EQ(ds.rows()[0][0], data::Value(std::int32_t{42}));
}

TEST_F(SqlDataSetTest, StatementWithoutRowsRunsButTheDataSetStaysClosed) {
  auto conn = connect();
  conn->executeDirect("CREATE TABLE T (ID INTEGER)");
  SqlDataSet ds(conn.get());
  ds.setCommandText("INSERT INTO T VALUES (5)");
  try {
    ds.open();
    FAIL() << "no error for a statement without a cursor";
  } catch (const DbError& e) {
    EXPECT_STREQ(e.what(), "The statement returned no result set.");
  }
  // The INSERT ran and stayed in the table even though open threw, as the count of 1 read
  // afterwards shows.
  EXPECT_FALSE(ds.active());
  EXPECT_EQ(std::get<std::int64_t>(scalar("SELECT COUNT(*) FROM T")), 1);

  // Opening with no command text, or with no connection at all, also throws DbError.
  SqlDataSet empty(conn.get());
  EXPECT_THROW(empty.open(), DbError);
  SqlDataSet unbound;
  unbound.setCommandText("SELECT 1 FROM RDB$DATABASE");
  EXPECT_THROW(unbound.open(), DbError);
}

TEST_F(SqlDataSetTest, BoundParametersAndDuplicateColumnNames) {
  auto conn = connect();
  conn->executeDirect("CREATE TABLE T (ID INTEGER, NAME VARCHAR(10))");
  conn->execute("INSERT INTO T VALUES (1, 'a')");
  conn->execute("INSERT INTO T VALUES (2, 'b')");
  SqlDataSet ds(conn.get());
  // Both T.ID and U.ID are named ID, so the second column gets the suffix _1.
  ds.setCommandText("SELECT T.ID, U.ID, T.NAME FROM T JOIN T U ON U.ID = T.ID WHERE T.NAME = ?");
  ds.setParams({std::string("b")});
  ds.open();
  ASSERT_EQ(ds.recordCount(), 1u);
  ASSERT_EQ(ds.fields().size(), 3u);
  EXPECT_EQ(ds.fields()[0].name, "ID");
  EXPECT_EQ(ds.fields()[1].name, "ID_1");
  EXPECT_EQ(ds.rows()[0][0], data::Value(std::int32_t{2}));
  // origins() gives each column's source relation and field, here T and NAME for the third column.
  EXPECT_EQ(ds.origins()[2].relation, "T");
  EXPECT_EQ(ds.origins()[2].field, "NAME");
}

TEST_F(SqlDataSetTest, LargeBlobsAreReadWhole) {
  auto conn = connect();
  conn->executeDirect("CREATE TABLE T (M BLOB SUB_TYPE TEXT, B BLOB SUB_TYPE BINARY)");
  // 300000 characters with a different letter every 1000 positions, and 200001 bytes that vary by
  // position, so a lost or repeated chunk changes the compared content.
  std::string text(300000, 'x');
  for (std::size_t i = 0; i < text.size(); i += 1000) text[i] = static_cast<char>('a' + (i / 1000) % 26);
  std::string binary(200001, '\0');
  for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 7);
  // The text bound to the text blob reads back as Bytes with the same content.
  conn->execute("INSERT INTO T VALUES (?, ?)", {text, data::Bytes{binary}});
  const auto rows = query("SELECT M, B FROM T");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], data::Value(data::Bytes{text}));
  EXPECT_EQ(rows[0][1], data::Value(data::Bytes{binary}));
}

}  // namespace
}  // namespace ostrel::db::test
