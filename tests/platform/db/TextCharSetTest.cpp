// Text columns of every kind of character set read as UTF-8 text or as
// bytes, whatever the connection's character set, and text written back
// through parameters stores the same characters.

#include <gtest/gtest.h>

#include "platform/db/SqlConnection.h"
#include "platform/db/SqlDataSet.h"
#include "tests/platform/db/DbFixture.h"

namespace ostrel::db::test {
namespace {

// "déjà" in UTF-8 and in WIN1252.
const std::string kDejaUtf8 = "d\xC3\xA9j\xC3\xA0";
const std::string kDejaWin1252 = "d\xE9j\xE0";
// Bytes that are no UTF-8.
const std::string kNotUtf8 = "\xE9\xFF";

class TextCharSetTest : public DbFixture, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    DbFixture::SetUp();
    auto c = connect();
    c->executeDirect(
        "CREATE TABLE T (ID INTEGER NOT NULL PRIMARY KEY, O VARCHAR(10) CHARACTER SET OCTETS,"
        " W VARCHAR(10) CHARACTER SET WIN1252, WC CHAR(6) CHARACTER SET WIN1252,"
        " L VARCHAR(10) CHARACTER SET ISO8859_2, U VARCHAR(10) CHARACTER SET UTF8,"
        " N VARCHAR(10) CHARACTER SET NONE, MW BLOB SUB_TYPE TEXT CHARACTER SET WIN1252,"
        " MN BLOB SUB_TYPE TEXT CHARACTER SET NONE)");
    // Stored through a connection that hands the bytes over as they are.
    c->executeDirect("INSERT INTO T VALUES (1, x'00FF', _WIN1252 x'64E96AE0', _WIN1252 x'E9', _ISO8859_2 x'A9', '" +
                     kDejaUtf8 + "', x'E9FF', _WIN1252 x'64E96AE0', x'E9FF')");
  }

  // The one row of `sql` on a connection in this test's character set.
  data::Row read(const std::string& sql) {
    auto c = connect(GetParam());
    SqlDataSet ds(c.get());
    ds.setCommandText(sql);
    ds.open();
    return ds.rows().at(0);
  }
};

TEST_P(TextCharSetTest, ColumnsReadAsUtf8TextOrAsBytes) {
  const data::Row row = read("SELECT O, W, WC, L, U, N, MW, MN FROM T WHERE ID = 1");
  EXPECT_EQ(row[0], data::Value(data::Bytes{std::string("\x00\xFF", 2)}));  // OCTETS: bytes
  EXPECT_EQ(row[1], data::Value(kDejaUtf8));                            // WIN1252: converted
  EXPECT_EQ(row[2], data::Value(std::string("\xC3\xA9     ")));          // CHAR(6): six characters
  EXPECT_EQ(row[3], data::Value(std::string("\xC5\xA0")));               // ISO8859_2: S with caron
  EXPECT_EQ(row[4], data::Value(kDejaUtf8));                            // UTF8
  EXPECT_EQ(row[5], data::Value(data::Bytes{kNotUtf8}));                      // NONE, no UTF-8: bytes as stored
  EXPECT_EQ(row[6], data::Value(data::Bytes{kDejaUtf8}));                     // text blob: content in UTF-8
  EXPECT_EQ(row[7], data::Value(data::Bytes{kNotUtf8}));
  // NONE that is UTF-8 reads as text.
  EXPECT_EQ(read("SELECT CAST('" + kDejaUtf8 + "' AS VARCHAR(10) CHARACTER SET NONE) FROM RDB$DATABASE")[0],
            data::Value(kDejaUtf8));
}

TEST_P(TextCharSetTest, ValuesWrittenBackStoreTheSameCharactersAndBytes) {
  auto c = connect(GetParam());
  const data::Row fetched = read("SELECT O, W, WC, L, U, N, MW, MN FROM T WHERE ID = 1");
  // Every value as read goes back into a new row, and matches the old one
  // in a condition as the provider's update statements match rows.
  c->execute("INSERT INTO T (ID, O, W, WC, L, U, N, MW, MN) VALUES (2, ?, ?, ?, ?, ?, ?, ?, ?)",
             std::vector<data::Value>(fetched.begin(), fetched.end()));
  const data::Row copy = read("SELECT O, W, WC, L, U, N, MW, MN FROM T WHERE ID = 2");
  EXPECT_EQ(copy, fetched);
  EXPECT_EQ(c->execute("UPDATE T SET W = ? WHERE ID = 1 AND O = ? AND W = ? AND N = ?",
                       {data::Value(std::string("\xC3\xA0 la")), fetched[0], fetched[1], fetched[5]}),
            1);

  // The stored bytes are those of the column's own character set.
  const data::Row bytes = read(
      "SELECT CAST(W AS VARCHAR(10) CHARACTER SET OCTETS), CAST(L AS VARCHAR(10) CHARACTER SET OCTETS),"
      " CAST(N AS VARCHAR(10) CHARACTER SET OCTETS) FROM T ORDER BY ID");
  EXPECT_EQ(bytes[0], data::Value(data::Bytes{"\xE0 la"}));
  EXPECT_EQ(bytes[1], data::Value(data::Bytes{"\xA9"}));
  EXPECT_EQ(bytes[2], data::Value(data::Bytes{kNotUtf8}));
  EXPECT_EQ(read("SELECT CAST(W AS VARCHAR(10) CHARACTER SET OCTETS) FROM T WHERE ID = 2")[0],
            data::Value(data::Bytes{kDejaWin1252}));
  EXPECT_EQ(read("SELECT CAST(MW AS VARCHAR(10) CHARACTER SET OCTETS) FROM T WHERE ID = 2")[0],
            data::Value(data::Bytes{kDejaWin1252}));
}

// A connection with no character set (NONE), one in UTF8 and one in a
// single-byte set (Firebird hands text over in that set first: the
// ISO8859_2 value is one that WIN1252 holds too).
INSTANTIATE_TEST_SUITE_P(ConnectionCharSets, TextCharSetTest, ::testing::Values("", "UTF8", "WIN1252"),
                         [](const auto& info) { return std::string(*info.param ? info.param : "NONE"); });

}  // namespace
}  // namespace ostrel::db::test
