// Text of every character set as a client program reads it from the
// library through the server's own connections, and writes it back; and the
// statistics' last dataset fetched through its provider.

#include "tests/server/container/ContainerFixture.h"

namespace ostrel::test {
namespace {

using rpc::Arg;

// "déjà" in UTF-8 and in WIN1252.
const std::string kDejaUtf8 = "d\xC3\xA9j\xC3\xA0";
const std::string kDejaWin1252 = "d\xE9j\xE0";

class TextValuesTcpTest : public InBothDatabaseModes<ContainerFixture> {
 protected:
  void SetUp() override {
    InBothDatabaseModes<ContainerFixture>::SetUp();
    if (IsSkipped()) return;
    start();
    ASSERT_EQ(server->startupError(), "");
  }
  std::unique_ptr<rpc::Client> admin() const { return connect("L" + ContainerFixture::admin(), adminPass()); }
};

TEST_P(TextValuesTcpTest, EveryCharacterSetReadsAsUtf8TextOrBytesAndWritesBackTheSameCharacters) {
  const auto db = folder.libraryDb();
  execute(db,
          "CREATE TABLE TEXTS (ID INTEGER NOT NULL PRIMARY KEY, O VARCHAR(4) CHARACTER SET OCTETS,"
          " W VARCHAR(8) CHARACTER SET WIN1252, U VARCHAR(8) CHARACTER SET UTF8, N VARCHAR(4) CHARACTER SET NONE,"
          " M BLOB SUB_TYPE TEXT CHARACTER SET WIN1252)");
  execute(db, "INSERT INTO TEXTS VALUES (1, x'00FF', _WIN1252 x'64E96AE0', _UTF8 x'64C3A96AC3A0', x'E9FF',"
              " _WIN1252 x'64E96AE0')");
  auto client = admin();
  client->call("ExecSQL", {Arg::text("SELECT ID, O, W, U, N, M FROM TEXTS")});
  const data::DataPacket fetched = client->fetchProvider("DataSetProvider1");
  ASSERT_EQ(fetched.rows.size(), 1u);
  const data::Row& row = fetched.rows[0];
  // The client library reads a str that is not UTF-8 as bytes, so each
  // kind here is the kind that was on the wire.
  EXPECT_EQ(row[1], data::Value(data::Bytes{std::string("\x00\xFF", 2)}));
  EXPECT_EQ(row[2], data::Value(kDejaUtf8));
  EXPECT_EQ(row[3], data::Value(kDejaUtf8));
  EXPECT_EQ(row[4], data::Value(data::Bytes{"\xE9\xFF"}));
  EXPECT_EQ(row[5], data::Value(data::Bytes{kDejaUtf8}));

  // The client changes the WIN1252 column and the memo as text; the old
  // values, bytes included, find the row.
  data::Delta delta;
  delta.fields = fetched.fields;
  data::Row changed = row;
  changed[2] = std::string("\xC3\xA0 l\xC3\xA9t\xC3\xA9");  // "à l'été" without the quote
  changed[5] = data::Bytes{"na\xC3\xAFve"};
  delta.rows.push_back({data::ChangeKind::Modify, row, changed, {false, false, true, false, false, true}});
  const data::ApplyResult applied = client->applyUpdates("DataSetProvider1", delta, 0);
  EXPECT_EQ(applied.errorCount, 0) << (applied.errors.empty() ? "" : applied.errors[0]);

  EXPECT_EQ(query(db, "SELECT CAST(W AS VARCHAR(8) CHARACTER SET OCTETS), CAST(M AS VARCHAR(8) CHARACTER SET OCTETS)"
                      " FROM TEXTS")
                .at(0),
            (data::Row{data::Bytes{"\xE0 l\xE9t\xE9"}, data::Bytes{"na\xEFve"}}));
  client->call("ExecSQL", {Arg::text("SELECT W FROM TEXTS")});
  EXPECT_EQ(client->fetchProvider("DataSetProvider1").rows.at(0).at(0), data::Value(changed[2]));
}

TEST_P(TextValuesTcpTest, TheStatisticsLastDatasetFetchesItsCountRow) {
  execute(folder.libraryDb(), "INSERT INTO LOAN (ID, DUEDATE) VALUES (0, DATEADD(-3 DAY TO CURRENT_DATE))");
  execute(folder.libraryDb(), "INSERT INTO LOAN (ID, DUEDATE) VALUES (0, DATEADD(3 DAY TO CURRENT_DATE))");
  auto client = admin();
  const rpc::CallResult stats = client->call("GetMainStats", {});
  ASSERT_EQ(stats.outs.size(), 5u);
  EXPECT_EQ(stats.outs[3].asInteger(), 2);
  EXPECT_EQ(stats.outs[4].asInteger(), 1);
  // The provider runs the overdue count again for the client.
  EXPECT_EQ(client->fetchProvider("DataSetProvider1").rows, (std::vector<data::Row>{{data::Value(std::int64_t{1})}}));
}

INSTANTIATE_TEST_SUITE_P(DatabaseModes, TextValuesTcpTest, kBothDatabaseModes, databaseModeName);

}  // namespace
}  // namespace ostrel::test
