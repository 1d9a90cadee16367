// Sessions: several at once, closed by the server from another thread,
// and the listener stopped and started while sessions go on.

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <thread>

#include "tests/platform/rpc/RpcTestSupport.h"

namespace ostrel::rpc::test {
namespace {

TEST(RpcSessions, ConcurrentSessionsKeepTheirOwnReplies) {
  TestServer ts;
  constexpr int kClients = 12;
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  std::atomic<int> failed{0};
  for (int t = 0; t < kClients; ++t) {
    threads.emplace_back([&, t] {
      try {
        auto client = ts.connect("Lclient" + std::to_string(t));
        for (int i = 0; i < 40; ++i) {
          const std::string text = std::to_string(t) + ":" + std::to_string(i);
          if (client->call("EchoString", {Arg::text(text)}).result.asText() != text) ++wrong;
          if (client->call("CountCalls", {}).result.asInteger() != i + 1) ++wrong;
        }
      } catch (const std::exception&) {
        ++failed;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_TRUE(ts.state.events.waitFor("disconnect", kClients));
  EXPECT_EQ(ts.state.events.count("create-object"), static_cast<std::size_t>(kClients));
}

TEST(RpcSessions, ManagerCountsVisitsAndKeepsData) {
  TestServer ts;
  auto a = ts.connect();
  auto b = ts.connect();
  EXPECT_EQ(ts.server->sessions().count(), 2u);
  std::vector<std::string> names;
  ts.server->sessions().forEachSession([&](Session& s) {
    EXPECT_EQ(s.lifeDuration(), 0);
    s.putData("seen", "yes");
    names.push_back(s.sessionName());
  });
  std::sort(names.begin(), names.end());
  std::vector<std::string> expected = {a->sessionName(), b->sessionName()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
  EXPECT_NE(a->sessionName(), b->sessionName());
  EXPECT_EQ(ts.server->sessions().find(a->sessionName())->data("seen"), "yes");
  EXPECT_EQ(ts.server->sessions().find("no such session"), nullptr);
  EXPECT_FALSE(ts.server->sessions().closeSession("no such session"));
}

TEST(RpcSessions, ClosingFromAnotherThreadEndsTheConnectionOnce) {
  TestServer ts;
  auto idle = ts.connect();
  auto busy = ts.connect();
  auto other = ts.connect();
  idle->call("CountCalls", {});

  // The connection thread is blocked reading; closing wakes it.
  std::thread closer([&] { EXPECT_TRUE(ts.server->sessions().closeSession(idle->sessionName())); });
  closer.join();
  ASSERT_TRUE(ts.state.events.waitFor("disconnect"));
  EXPECT_THROW(idle->call("EchoString", {Arg::text("x")}), RpcError);
  EXPECT_FALSE(idle->isConnected());

  EXPECT_TRUE(ts.server->sessions().terminateSession(busy->sessionName()));
  ASSERT_TRUE(ts.state.events.waitFor("disconnect", 2));
  EXPECT_THROW(busy->call("EchoString", {Arg::text("x")}), RpcError);

  EXPECT_EQ(ts.state.events.count("disconnect"), 2u);
  EXPECT_EQ(ts.server->sessions().count(), 1u);
  EXPECT_EQ(other->call("EchoString", {Arg::text("alive")}).result.asText(), "alive");
}

TEST(RpcSessions, AMethodMayCloseItsOwnSessionAfterItsReply) {
  TestServer ts;
  auto client = ts.connect();
  EXPECT_EQ(client->call("CloseMe", {}).result.kind(), Kind::None);
  ASSERT_TRUE(ts.state.events.waitFor("disconnect"));
  EXPECT_THROW(client->call("EchoString", {Arg::text("x")}), RpcError);
}

TEST(RpcSessions, StopEndsListeningButNotSessionsAndStartListensAgain) {
  TestServer ts;
  const std::uint16_t port = ts.server->port();
  auto open = ts.connect();
  ts.server->stop();
  EXPECT_FALSE(ts.server->isListening());
  Client refused;
  EXPECT_THROW(refused.connect(ts.clientOptions()), ConnectionClosed);
  EXPECT_EQ(open->call("EchoString", {Arg::text("still here")}).result.asText(), "still here");

  ts.server->start();
  ts.server->start();  // a second start changes nothing
  EXPECT_EQ(ts.server->port(), port);
  auto again = ts.connect();
  EXPECT_EQ(again->call("EchoString", {Arg::text("back")}).result.asText(), "back");
}

TEST(RpcSessions, DestroyingTheServerEndsOpenSessions) {
  auto ts = std::make_unique<TestServer>();
  auto client = ts->connect();
  client->call("CountCalls", {});
  TestState& state = ts->state;
  ts->server.reset();
  EXPECT_EQ(state.events.count("disconnect"), 1u);
  EXPECT_EQ(state.objectsAlive.load(), 0);
  EXPECT_THROW(client->call("EchoString", {Arg::text("x")}), RpcError);
}

TEST(RpcSessions, IdleTimeCountsFromTheLastRequestAndIsZeroDuringOne) {
  TestServer ts;
  auto client = ts.connect();
  const auto session = ts.server->sessions().find(client->sessionName());
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(client->call("IdleMs", {}).result.asInt64(), 0);  // its own request runs
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  // The server records the request's end just after its reply went out,
  // so the idle time counts from then, not from the reply's arrival.
  const auto afterFirst = session->lastActivity();
  const auto sinceEnd =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - afterFirst);
  EXPECT_GE(session->idleFor(), sinceEnd);
  EXPECT_GE(session->idleFor(), std::chrono::milliseconds(15));
  client->call("EchoString", {Arg::text("x")});
  EXPECT_GT(session->lastActivity(), afterFirst);
  EXPECT_LT(session->idleFor(), std::chrono::steady_clock::now() - afterFirst);
}

TEST(RpcSessions, TheCapsLeaveRoomForEachConnectionsDescriptors) {
  struct Case {
    std::uint64_t openFiles;
    std::size_t sessions, pending;
  };
  // A fifth of what the process leaves is sure to go to connections
  // logging in; sessions take four descriptors each of the rest.
  const Case cases[] = {
      {65536, 4000, 4096},  // room for both settings
      {20000, 3949, 3948},
      {1024, 153, 156},
      {100, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.openFiles);
    const ConnectionCaps caps = connectionCapsFor(c.openFiles, 4000, 4096);
    EXPECT_EQ(caps.sessions, c.sessions);
    EXPECT_EQ(caps.pendingLogins, c.pending);
    if (c.openFiles > 256) EXPECT_LE(caps.sessions * 4 + caps.pendingLogins, c.openFiles - 256);
  }

  // A server started under a low soft limit caps both below the settings.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 300);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  {
    TestServer ts;
    const ConnectionCaps expected = connectionCapsFor(low.rlim_cur, 4000, 4096);
    EXPECT_EQ(ts.server->sessionCap(), expected.sessions);
    EXPECT_EQ(ts.server->pendingLoginCap(), expected.pendingLogins);
  }
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  TestServer ts;
  EXPECT_EQ(ts.server->sessionCap(), connectionCapsFor(saved.rlim_cur, 4000, 4096).sessions);
}

}  // namespace
}  // namespace ostrel::rpc::test
