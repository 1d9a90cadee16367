// Provider fetches streamed over TCP from a real Firebird cursor: packets
// leave the server as they are read, and an error part way reaches the
// client as the error of its fetch while the session goes on.

#include <gtest/gtest.h>

#include <atomic>

#include "platform/db/DataSetProvider.h"
#include "platform/db/DatabaseFile.h"
#include "platform/db/SqlConnection.h"
#include "platform/db/SqlDataSet.h"
#include "platform/text/Utf8.h"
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
    provider.setOnGetData([&handled](data::DataPacket&) { ++handled; });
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
    client_.fetchProvider("Rows", [&](data::DataPacket& p) {
      ASSERT_EQ(p.fields.size(), 2u);
      EXPECT_EQ(p.fields[1].name, "Q");
      for (const auto& row : p.rows) EXPECT_EQ(row[0], data::Value(next++));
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
  const data::DataPacket all = client_.fetchProvider("Rows");
  ASSERT_EQ(all.rows.size(), 6000u);
  EXPECT_EQ(all.rows.back()[0], data::Value(std::int32_t{6000}));
  EXPECT_EQ(handled_.load(), 6);
  EXPECT_EQ(client_.call("OpenTransactions", {}).result.asInteger(), 0);

  // An empty result is one batch that carries the columns.
  client_.call("Open", {Arg::text("SELECT ID FROM N WHERE ID < 0")});
  const data::DataPacket none = client_.fetchProvider("Rows");
  ASSERT_EQ(none.fields.size(), 1u);
  EXPECT_TRUE(none.rows.empty());
  EXPECT_THROW(client_.fetchProvider("Nope"), RemoteError);
}


// Frames read as they come off the socket, without the client library.
using RpcTextOnTheWire = RpcStreamedFetch;

TEST_P(RpcTextOnTheWire, FetchedTextOfEveryCharacterSetIsUtf8AndBytesAreBin) {
  db::SqlConnection setup("test.fdb");
  setup.setParams(db::ParamList{{"Database", database_}, {"User_Name", "SYSDBA"}});
  setup.executeDirect(
      "CREATE TABLE T (O VARCHAR(4) CHARACTER SET OCTETS, W VARCHAR(4) CHARACTER SET WIN1252,"
      " U VARCHAR(4) CHARACTER SET UTF8, N VARCHAR(4) CHARACTER SET NONE, G VARCHAR(4) CHARACTER SET NONE,"
      " M BLOB SUB_TYPE TEXT CHARACTER SET WIN1252)");
  setup.executeDirect("INSERT INTO T VALUES (x'00FF', _WIN1252 x'64E96AE0', _UTF8 x'64C3A96AC3A0', x'E9FF',"
                      " x'64C3A9', _WIN1252 x'64E96AE0')");
  setup.close();

  auto channel = rawConnect(server_->port());
  ASSERT_EQ(rawHandshake(*channel, "Ltester", "secret").tag(), "connected");
  wire::MessageWriter call;
  auto& c = call.begin("call", 3);
  wire::packText(c, "Open");
  c.pack_array(1);
  c.pack_array(2);
  c.pack_int(static_cast<int>(Kind::Text));
  wire::packText(c, "SELECT O, W, U, N, G, M FROM T");
  channel->send(call.take());
  ASSERT_EQ(channel->receive().tag(), "result");

  wire::MessageWriter fetch;
  wire::packText(fetch.begin("fetch", 2), "Rows");
  channel->send(fetch.take());
  std::string batch;
  for (;;) {
    const wire::Message m = channel->receive();
    EXPECT_TRUE(everyStrIsUtf8(m.root())) << m.tag();
    if (m.tag() == "chunk") batch += wire::asBytes(m.at(1), "a chunk");
    if (m.tag() == "fetched" || m.tag() == "error") break;
  }
  const msgpack::object_handle packet = wire::parseObject(batch);
  EXPECT_TRUE(everyStrIsUtf8(packet.get()));
  // Column by column: OCTETS and NONE bytes that are no UTF-8 as bin, the
  // rest as UTF-8 text; the WIN1252 memo's content in UTF-8 (a memo's
  // content always goes as bin).
  const auto& columns = packet.get().via.array.ptr[2].via.array;
  ASSERT_EQ(columns.size, 6u);
  const auto value = [&](std::size_t column) { return columns.ptr[column].via.array.ptr[0]; };
  const std::string deja = "d\xC3\xA9j\xC3\xA0";
  const std::pair<msgpack::type::object_type, std::string> expected[] = {
      {msgpack::type::BIN, std::string("\x00\xFF", 2)}, {msgpack::type::STR, deja},
      {msgpack::type::STR, deja},                        {msgpack::type::BIN, "\xE9\xFF"},
      {msgpack::type::STR, "d\xC3\xA9"},                 {msgpack::type::BIN, deja}};
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(value(i).type, expected[i].first) << i;
    EXPECT_EQ(wire::asBytes(value(i), "a value"), expected[i].second) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Plain, RpcTextOnTheWire, ::testing::Values(std::vector<std::string>{}),
                         [](const auto&) { return "NoFilters"; });

INSTANTIATE_TEST_SUITE_P(Filters, RpcStreamedFetch,
                         ::testing::Values(std::vector<std::string>{}, defaultFilterIds()),
                         [](const auto& info) { return info.param.empty() ? "Plain" : "AllFilters"; });

}  // namespace
}  // namespace ostrel::rpc::test
