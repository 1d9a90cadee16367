// Provider fetches streamed over TCP from a real Firebird cursor: packets
// leave the server as they are read, and an error part way reaches the
// client as the error of its fetch while the session goes on.

#include <gtest/gtest.h>

#include <atomic>

#include "platform/db/DataSetProvider.h"
#include "platform/db/DatabaseFile.h"
#include "platform/db/SqlConnection.h"
#include "platform/db/SqlDataSet.h"
#include "tests/platform/rpc/RpcTestSupport.h"
#include "tests/support/TempDir.h"

namespace ostrel::rpc::test {
namespace {

constexpr std::size_t kRowsPerPacket = 1000;

// A session object with one dataset on the test database, exported as
// provider "Rows"; "Open" sets its statement and opens it, dropping errors
// as a client's result-set method does.
class CursorObject : public SessionObject {
 public:
  CursorObject(const std::string& database, std::atomic<int>& handled) {
    connection.setParams(db::ParamList{{"Database", database}, {"User_Name", "SYSDBA"},
                                       {"ServerCharSet", "UTF8"}});
    provider.setOnGetData([&handled](db::DataPacket&) { ++handled; });
  }

  void streamProvider(const std::string& name, const PacketSink& sink) override {
    if (name != "Rows") throw std::runtime_error("Provider \"" + name + "\" is not exported.");
    provider.getData(sink, kRowsPerPacket);
  }

  // Transactions of this session's attachment besides the one asking.
  std::int32_t openTransactions() {
    db::SqlDataSet q(&connection);
    q.setCommandText(
        "SELECT COUNT(*) FROM MON$TRANSACTIONS WHERE MON$ATTACHMENT_ID = CURRENT_CONNECTION");
    q.open();
    return static_cast<std::int32_t>(std::get<std::int64_t>(q.rows().at(0).at(0)) - 1);
  }

  db::SqlConnection connection{"test.fdb"};
  db::SqlDataSet dataSet{&connection};
  db::DataSetProvider provider{&dataSet, "Rows"};
};

class RpcStreamedFetch : public ::testing::TestWithParam<std::vector<std::string>> {
 protected:
  void SetUp() override {
    database_ = (dir_.path() / "test.fdb").string();
    db::createDatabase(db::NewDatabase{database_});
    db::SqlConnection setup("test.fdb");
    setup.setParams(db::ParamList{{"Database", database_}, {"User_Name", "SYSDBA"}});
    setup.executeDirect("CREATE TABLE N (ID INTEGER NOT NULL PRIMARY KEY)");
    setup.executeDirect(
        "EXECUTE BLOCK AS DECLARE I INTEGER = 1; BEGIN"
        " WHILE (I <= 6000) DO BEGIN INSERT INTO N VALUES (:I); I = I + 1; END END");
    setup.close();

    ServerConfig config;
    config.address = "127.0.0.1";
    config.port = 0;
    config.filterIds = GetParam();
    config.filterSettings = testFilterSettings();
    config.log = [](const std::string&) {};
    MethodRegistry methods;
    methods.addFor<CursorObject>("Open", {Kind::Text}, Kind::None, [](CursorObject& o, CallArgs& a) {
      try {
        o.dataSet.close();
        o.dataSet.setCommandText(a.text(0));
        o.dataSet.open();
      } catch (const std::exception&) {
      }
      return Arg();
    });
    methods.addFor<CursorObject>("OpenTransactions", {}, Kind::Integer,
                                 [](CursorObject& o, CallArgs&) { return Arg::integer(o.openTransactions()); });
    server_ = std::make_unique<Server>(
        config, std::move(methods),
        [this](Session&) { return std::make_unique<CursorObject>(database_, handled_); });
    server_->start();

    ClientOptions o;
    o.port = server_->port();
    o.filterIds = GetParam();
    o.filterSettings = testFilterSettings();
    client_.connect(o);
  }

  ostrel::test::TempDir dir_{"ostrel-rpc-stream"};
  std::string database_;
  std::atomic<int> handled_{0};
  std::unique_ptr<Server> server_;
  Client client_;
};

TEST_P(RpcStreamedFetch, BatchesArriveAsReadAndAnErrorPartWayKeepsTheSession) {
  // Row 5000 divides by zero: four packets get out before the error.
  client_.call("Open", {Arg::text("SELECT ID, 1/(ID-5000) AS Q FROM N ORDER BY ID")});
  std::vector<std::size_t> batches;
  std::int32_t next = 1;
  try {
    client_.fetchProvider("Rows", [&](db::DataPacket& p) {
      ASSERT_EQ(p.fields.size(), 2u);
      EXPECT_EQ(p.fields[1].name, "Q");
      for (const auto& row : p.rows) EXPECT_EQ(row[0], db::Value(next++));
      batches.push_back(p.rows.size());
    });
    FAIL() << "the fetch went past row 5000";
  } catch (const RemoteError& e) {
    EXPECT_NE(std::string(e.what()).find("divide by zero"), std::string::npos) << e.what();
  }
  EXPECT_EQ(batches, (std::vector<std::size_t>{1000, 1000, 1000, 1000}));
  EXPECT_EQ(handled_.load(), 4);  // the fetch handler ran on each packet sent
  EXPECT_TRUE(client_.isConnected());
  EXPECT_EQ(client_.call("OpenTransactions", {}).result.asInteger(), 0);

  // The session goes on: a fetch of the closed dataset runs it again and
  // fails the same way; a good statement streams every row.
  EXPECT_THROW(client_.fetchProvider("Rows"), RemoteError);
  client_.call("Open", {Arg::text("SELECT ID FROM N ORDER BY ID")});
  handled_ = 0;
  const db::DataPacket all = client_.fetchProvider("Rows");
  ASSERT_EQ(all.rows.size(), 6000u);
  EXPECT_EQ(all.rows.back()[0], db::Value(std::int32_t{6000}));
  EXPECT_EQ(handled_.load(), 6);
  EXPECT_EQ(client_.call("OpenTransactions", {}).result.asInteger(), 0);

  // An empty result is one batch that carries the columns.
  client_.call("Open", {Arg::text("SELECT ID FROM N WHERE ID < 0")});
  const db::DataPacket none = client_.fetchProvider("Rows");
  ASSERT_EQ(none.fields.size(), 1u);
  EXPECT_TRUE(none.rows.empty());
  EXPECT_THROW(client_.fetchProvider("Nope"), RemoteError);
}

INSTANTIATE_TEST_SUITE_P(Filters, RpcStreamedFetch,
                         ::testing::Values(std::vector<std::string>{}, defaultFilterIds()),
                         [](const auto& info) { return info.param.empty() ? "Plain" : "AllFilters"; });

}  // namespace
}  // namespace ostrel::rpc::test
