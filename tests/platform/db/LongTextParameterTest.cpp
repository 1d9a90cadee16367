// Text bound to a statement's parameters arrives whole or is refused by the
// database; it is never cut, whatever its length (VARCHAR values carry a
// 2-byte length, so lengths past 65,535 used to wrap around).

#include <gtest/gtest.h>

#include <optional>

#include "platform/db/DbError.h"
#include "platform/db/SqlConnection.h"
#include "platform/db/SqlDataSet.h"
#include "tests/platform/db/DbFixture.h"

namespace ostrel::db::test {
namespace {

using LongTextParameterTest = DbFixture;

// `bytes` bytes of text that ends in "hello", so that any cut, from either
// end, changes what is stored.
std::string textOf(std::size_t bytes) {
  std::string s;
  s.reserve(bytes);
  while (s.size() + 5 < bytes) s += static_cast<char>('a' + s.size() % 23);
  s += std::string("hello").substr(0, bytes - s.size());
  return s;
}

// The database's own refusal of a value too long for its target.
void expectTruncationError(const DbError& e) {
  EXPECT_EQ(e.sqlCode(), -303) << e.what();
  EXPECT_NE(std::string(e.what()).find("truncation"), std::string::npos) << e.what();
}

TEST_F(LongTextParameterTest, TextIsStoredWholeOrRefusedWithTheDatabasesTruncationError) {
  const std::string table =
      "CREATE TABLE T (V VARCHAR(100), W VARCHAR(32765) CHARACTER SET NONE,"
      " M BLOB SUB_TYPE TEXT, B BLOB SUB_TYPE BINARY, I INTEGER)";
  struct Case {
    const char* column;
    data::Value value;
    std::optional<data::Value> stored;  // none: refused
  };
  auto text = [](std::size_t n) { return data::Value(textOf(n)); };
  auto bytes = [](std::size_t n) { return data::Value(data::Bytes{textOf(n)}); };
  const std::string longNumber = std::string(40000, '0') + "12345";
  const std::vector<Case> cases = {
      // A text blob takes every length whole, text or raw bytes.
      {"M", text(32765), bytes(32765)},
      {"M", text(32766), bytes(32766)},
      {"M", text(65535), bytes(65535)},
      {"M", text(65536), bytes(65536)},
      {"M", text(65541), bytes(65541)},
      {"M", bytes(65541), bytes(65541)},
      {"B", text(65541), bytes(65541)},
      // The longest VARCHAR, and one byte more.
      {"W", text(32765), text(32765)},
      {"W", text(32766), std::nullopt},
      {"W", text(65535), std::nullopt},
      {"W", text(65536), std::nullopt},
      {"W", text(65541), std::nullopt},
      {"V", text(100), text(100)},
      {"V", text(101), std::nullopt},
      {"V", text(65536), std::nullopt},
      {"V", text(65541), std::nullopt},
      {"V", bytes(65541), std::nullopt},
      // Text for a number is converted whole by the database.
      {"I", data::Value(longNumber), data::Value(std::int32_t{12345})},
      {"I", data::Value(std::string(65536, '0') + "12345"), std::nullopt},
  };
  // The server's library connections have no character set; some use UTF8.
  for (const std::string charSet : {"", "UTF8"}) {
    auto conn = connect(charSet);
    conn->executeDirect(table);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.column) + " <- " + std::to_string(data::valueToText(c.value).size()) +
                   " bytes, connection character set '" + charSet + "'");
      conn->executeDirect("DELETE FROM T");
      const std::string insert = std::string("INSERT INTO T (") + c.column + ") VALUES (?)";
      if (c.stored) {
        EXPECT_EQ(conn->execute(insert, {c.value}), 1);
        SqlDataSet ds(conn.get());
        ds.setCommandText(std::string("SELECT ") + c.column + " FROM T");
        ds.open();
        ASSERT_EQ(ds.recordCount(), 1u);
        const data::Value& stored = ds.rows()[0][0];
        EXPECT_TRUE(stored == *c.stored) << "stored " << data::valueToText(stored).size() << " bytes";
      } else {
        try {
          conn->execute(insert, {c.value});
          ADD_FAILURE() << "accepted";
        } catch (const DbError& e) {
          expectTruncationError(e);
        }
        EXPECT_EQ(std::get<std::int64_t>(scalar("SELECT COUNT(*) FROM T")), 0);
      }
    }
    conn->executeDirect("DROP TABLE T");
  }
}

TEST_F(LongTextParameterTest, ALongKeyMatchesNothingCutFromIt) {
  // A key of 65,541 bytes starting with "hello" once matched the row
  // "hello": its length wrapped around to 5.
  auto conn = connect("");
  conn->executeDirect("CREATE TABLE ACCOUNTS (ID VARCHAR(40))");
  conn->execute("INSERT INTO ACCOUNTS VALUES (?)", {std::string("hello")});
  for (const std::size_t n : {65541u, 131077u}) {
    SCOPED_TRACE(n);
    SqlDataSet ds(conn.get());
    ds.setCommandText("SELECT COUNT(*) FROM ACCOUNTS WHERE ID = ?");
    ds.setParams({"hello" + std::string(n - 5, 'q')});
    try {
      ds.open();
      ADD_FAILURE() << "matched " << data::valueToText(ds.rows().at(0).at(0)) << " rows";
    } catch (const DbError& e) {
      expectTruncationError(e);
    }
  }
}

}  // namespace
}  // namespace ostrel::db::test
