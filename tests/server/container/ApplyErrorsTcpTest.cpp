// An apply whose failing rows each carry a long trigger message, sent by a
// client over TCP: its outcome must reach the client, since the rows that
// succeeded are committed before the reply is sent.

#include <numeric>

#include "tests/server/container/ContainerFixture.h"

namespace ostrel::test {
namespace {

using rpc::Arg;

// Enough rows that their messages, listed whole, pass what the server lists
// (the same test with 70,000 rows passes the 64 MiB a reply frame may take,
// where an unbounded list ended the connection after the commit).
constexpr int kFailingRows = 1500;
constexpr std::size_t kMessageBytes = 1000;

class ApplyErrorsTcpTest : public ContainerFixture {
 protected:
  void SetUp() override {
    ContainerFixture::SetUp();
    start();
    ASSERT_EQ(server->startupError(), "");
  }
};

TEST_F(ApplyErrorsTcpTest, AnOutcomeWithMoreErrorsThanAReplyHoldsIsCutAndTheGoodRowIsCommitted) {
  const auto db = folder.libraryDb();
  execute(db, "CREATE TABLE NOTES (ID INTEGER NOT NULL PRIMARY KEY, BODY VARCHAR(20))");
  execute(db, "CREATE EXCEPTION NOTE_REFUSED '" + std::string(kMessageBytes, 'm') + "'");
  execute(db,
          "CREATE TRIGGER NOTES_CHECK FOR NOTES BEFORE INSERT AS BEGIN"
          " IF (NEW.ID < 0) THEN EXCEPTION NOTE_REFUSED; END");

  auto client = connect("L" + admin(), adminPass());
  client->call("ExecSQL", {Arg::text("SELECT ID, BODY FROM NOTES")});
  data::Delta delta;
  delta.fields = client->fetchProvider("DataSetProvider1").fields;
  for (int i = 1; i <= kFailingRows; ++i)
    delta.rows.push_back({data::ChangeKind::Insert, {}, {data::Value(-i), data::Value(std::string("x"))}, {}});
  delta.rows.push_back({data::ChangeKind::Insert, {}, {data::Value(1), data::Value(std::string("kept"))}, {}});

  const data::ApplyResult applied = client->applyUpdates("DataSetProvider1", delta, -1);
  EXPECT_EQ(applied.errorCount, kFailingRows);
  ASSERT_GE(applied.errors.size(), 2u);
  ASSERT_LT(applied.errors.size(), static_cast<std::size_t>(kFailingRows));
  EXPECT_NE(applied.errors.front().find(std::string(kMessageBytes, 'm')), std::string::npos) << applied.errors.front();
  const std::size_t listed = applied.errors.size() - 1;
  EXPECT_EQ(applied.errors.back(), std::to_string(kFailingRows - listed) + " more errors are not listed.");
  const std::size_t listedBytes = std::accumulate(applied.errors.begin(), applied.errors.end(), std::size_t{0},
                                                  [](std::size_t sum, const std::string& e) { return sum + e.size(); });
  EXPECT_LE(listedBytes, db::DataSetProvider::kMaxErrorListBytes);

  // The committed row is there, and the session goes on.
  EXPECT_EQ(query(db, "SELECT ID, BODY FROM NOTES"), (std::vector<data::Row>{{data::Value(1), data::Value("kept")}}));
  client->call("ExecSQL", {Arg::text("SELECT COUNT(*) FROM NOTES")});
  EXPECT_EQ(client->fetchProvider("DataSetProvider1").rows.size(), 1u);
}

}  // namespace
}  // namespace ostrel::test
