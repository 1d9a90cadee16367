// The open queries of sessions over TCP: when no place is free, a session
// idle for long enough loses its open queries to an active client (and
// its next fetch says why), while a session that is not idle keeps them
// and the newcomer is refused.

#include <string>

#include "platform/db/DbError.h"
#include "server/methods/OpenQueryShares.h"
#include "server/methods/ServerMethodsUnit1.h"
#include "tests/server/container/ContainerFixture.h"

namespace ostrel::test {
namespace {

using rpc::Arg;
using namespace std::chrono_literals;

class OpenQueryRoomTest : public ContainerFixture {
 protected:
  void SetUp() override {
    ContainerFixture::SetUp();
    moduleSettings.idleQueryReclaim = 1s;
    start();
    ASSERT_EQ(server->startupError(), "");
  }
  void TearDown() override {
    for (; taken > 0; --taken) methods::openClientQueries().release();
    ContainerFixture::TearDown();
  }

  // Takes every place of the server's bound but `left`, as holders that
  // cannot be taken from.
  void fillServerBut(std::size_t left) {
    db::OpenCursorLimit& limit = methods::openClientQueries();
    while (limit.inUse() + left < limit.limit()) {
      limit.acquire();
      ++taken;
    }
  }

  std::unique_ptr<rpc::Client> login() const { return connect("L" + admin(), adminPass()); }

  static std::string fetchError(rpc::Client& client, const std::string& provider) {
    try {
      client.fetchProvider(provider);
      return "<fetched>";
    } catch (const std::exception& e) {
      return e.what();
    }
  }

  std::size_t taken = 0;
};

TEST_F(OpenQueryRoomTest, AnIdleHolderLosesItsOpenQueryToAnActiveClientAndIsToldAtItsFetch) {
  fillServerBut(1);
  auto idle = login();
  auto active = login();
  // The idle session holds the last place with a query it never fetches.
  idle->call("ExecSQL", {Arg::text("SELECT RDB$RELATION_NAME FROM RDB$RELATIONS")});
  ASSERT_EQ(methods::openClientQueries().inUse(), methods::openClientQueries().limit());

  // While it is not idle for long enough, a newcomer is refused.
  active->call("ExecSQLTmp", {Arg::text("SELECT RDB$RELATION_NAME FROM RDB$RELATIONS")});
  EXPECT_NE(fetchError(*active, "TmpDataSetProvider").find("The server holds too many open queries"),
            std::string::npos);

  // Once it is, the newcomer's query takes its place.
  std::this_thread::sleep_for(1500ms);
  active->call("ExecSQLTmp", {Arg::text("SELECT RDB$RELATION_NAME FROM RDB$RELATIONS")});
  EXPECT_FALSE(active->fetchProvider("TmpDataSetProvider").rows.empty());
  const std::string told = fetchError(*idle, "DataSetProvider1");
  EXPECT_NE(told.find("The server closed this query"), std::string::npos) << told;
  EXPECT_NE(told.find("run it again"), std::string::npos) << told;
  // Run again, the query reads as before.
  idle->call("ExecSQL", {Arg::text("SELECT RDB$RELATION_NAME FROM RDB$RELATIONS")});
  EXPECT_FALSE(idle->fetchProvider("DataSetProvider1").rows.empty());
}

}  // namespace
}  // namespace ostrel::test
