// Handshake: every filter combination, refused differences, wrong keys,
// the order of the hooks and refused logins.

#include <gtest/gtest.h>

#include "tests/platform/rpc/RpcTestSupport.h"

namespace ostrel::rpc::test {
namespace {

using Ids = std::vector<std::string>;

class FilterCombination : public ::testing::TestWithParam<Ids> {};

TEST_P(FilterCombination, CallsAndStreamsPassThroughTheFilters) {
  TestServer ts(GetParam());
  auto client = ts.connect();
  EXPECT_EQ(client->call("EchoString", {Arg::text("grüße")}).result.asText(), "grüße");
  // Big enough to be compressed, varied enough to be a real test of PC1.
  const std::string bytes = patternBytes(200 * 1024) + std::string(50 * 1024, 'z');
  const CallResult r = client->call("EchoStream", {Arg::bytes(bytes)});
  EXPECT_EQ(readAll(*r.result.asStream()), bytes);
}

INSTANTIATE_TEST_SUITE_P(Rpc, FilterCombination,
                         ::testing::Values(Ids{}, Ids{"PC1"}, Ids{"RSA"}, Ids{"ZLibCompression"},
                                           Ids{"PC1", "RSA"}, Ids{"PC1", "ZLibCompression"},
                                           Ids{"RSA", "ZLibCompression"},
                                           Ids{"PC1", "RSA", "ZLibCompression"}));

TEST(RpcHandshake, RefusesADifferentFilterListOrSetting) {
  TestServer ts;
  struct Case {
    Ids ids;
    int compressMoreThan;
    std::string expected;
  };
  const Case cases[] = {
      {{"PC1", "RSA"}, 1024,
       "the server uses \"PC1\", \"RSA\", \"ZLibCompression\", the client \"PC1\", \"RSA\"."},
      {{"RSA", "PC1", "ZLibCompression"}, 1024, "the client \"RSA\", \"PC1\", \"ZLibCompression\"."},
      {{"PC1", "RSA", "ZLibCompression"}, 2048,
       "Filter \"ZLibCompression\": property \"CompressMoreThan\" is \"1024\" on the server but \"2048\""},
  };
  for (const auto& c : cases) {
    ClientOptions o = ts.clientOptions();
    o.filterIds = c.ids;
    o.filterSettings.compressMoreThan = c.compressMoreThan;
    Client client;
    try {
      client.connect(o);
      ADD_FAILURE() << "connected with a different filter list";
    } catch (const ConnectRefused& e) {
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
    }
  }
  EXPECT_TRUE(ts.waitForLog("differ"));
  EXPECT_EQ(ts.state.events.count("connect"), 0u);
  EXPECT_EQ(ts.connect()->call("EchoString", {Arg::text("still")}).result.asText(), "still");
}

TEST(RpcHandshake, RefusesAWrongPc1KeyWithoutRsa) {
  TestServer ts({"PC1", "ZLibCompression"});
  ClientOptions o = ts.clientOptions();
  o.filterSettings.pc1Key = "another key 1234";
  Client client;
  EXPECT_THROW(
      {
        try {
          client.connect(o);
        } catch (const ConnectRefused& e) {
          EXPECT_NE(std::string(e.what()).find("PC1 keys differ"), std::string::npos) << e.what();
          throw;
        }
      },
      ConnectRefused);
  EXPECT_EQ(ts.state.events.count("connect"), 0u);
}

TEST(RpcHandshake, RsaAgreesOnASessionKeyWhateverTheConfiguredKeys) {
  // With RSA the PC1 key is the random session key, so configured keys
  // that differ do not matter.
  TestServer ts({"PC1", "RSA"});
  ClientOptions o = ts.clientOptions();
  o.filterSettings.pc1Key = "another key 1234";
  Client client;
  client.connect(o);
  EXPECT_EQ(client.call("EchoString", {Arg::text("ok")}).result.asText(), "ok");
}

TEST(RpcHandshake, RefusesAnotherProtocolVersion) {
  TestServer ts(std::vector<std::string>{});
  auto channel = rawConnect(ts.server->port());
  wire::MessageWriter hello;
  auto& p = hello.begin("hello", 4);
  wire::packText(p, wire::kProtocolName);
  p.pack_int64(wire::kProtocolVersion + 1);
  p.pack_array(0);
  channel->sendPlain(hello.take());
  const wire::Message reply = channel->receivePlain(Clock::now() + std::chrono::seconds(20));
  ASSERT_EQ(reply.tag(), "error");
  const std::string expected =
      "version " + std::to_string(wire::kProtocolVersion + 1) + " is not supported";
  EXPECT_NE(std::string(wire::asText(reply.at(1), "")).find(expected), std::string::npos);
}

TEST(RpcHandshake, HooksRunInOrderOnTheConnectionsThread) {
  TestServer ts;
  std::string name;
  {
    auto client = ts.connect("Sreader");
    name = client->sessionName();
    EXPECT_EQ(client->call("WhoAmI", {}).result.asText(), "Sreader@" + name);
    client->call("EchoString", {Arg::text("x")});
  }
  ASSERT_TRUE(ts.state.events.waitFor("disconnect"));
  const std::vector<std::string> expected = {
      "authenticate:Sreader@127.0.0.1", "connect",        "authorize:WhoAmI", "create-object",
      "authorize:EchoString",           "destroy-object", "disconnect"};
  EXPECT_EQ(ts.state.events.events(), expected);
  EXPECT_EQ(name.size(), 32u);
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(RpcHandshake, RefusedLoginClosesTheConnectionWithAClearError) {
  TestServer ts;
  Client client;
  try {
    client.connect(ts.clientOptions("Ltester", "wrong"));
    ADD_FAILURE() << "a wrong password was accepted";
  } catch (const ConnectRefused& e) {
    EXPECT_NE(std::string(e.what()).find("Login refused"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(client.isConnected());
  // A refused login never was a session: no hook after authenticate runs.
  ASSERT_TRUE(ts.waitForIdle());
  EXPECT_EQ(ts.state.events.events(), std::vector<std::string>{"authenticate:Ltester@127.0.0.1"});
  EXPECT_EQ(ts.server->sessions().count(), 0u);
}

TEST(RpcHandshake, ConnectHookMayCloseOrFailTheSession) {
  TestServer ts;
  const std::pair<std::string, std::string> cases[] = {
      {"Xrefuse", "the server closed the session"}, {"Xthrow", "no room for you"}};
  for (const auto& [user, expected] : cases) {
    Client client;
    try {
      client.connect(ts.clientOptions(user));
      ADD_FAILURE() << user << " was connected";
    } catch (const ConnectRefused& e) {
      EXPECT_NE(std::string(e.what()).find(expected), std::string::npos) << e.what();
    }
  }
  EXPECT_TRUE(ts.state.events.waitFor("disconnect", 2));
  EXPECT_EQ(ts.state.events.count("disconnect"), 2u);
}

TEST(RpcHandshake, ConnectPropertiesReachTheHooks) {
  std::string seen;
  // A server of its own, whose connect hook reads all three properties.
  ServerConfig config;
  config.address = "127.0.0.1";
  config.port = 0;
  config.filterSettings = testFilterSettings();
  ServerHooks hooks;
  std::mutex m;
  hooks.connect = [&](Session& s) {
    std::lock_guard lock(m);
    seen = s.properties().user + "|" + s.properties().password + "|" + s.properties().uniqueId +
           "|" + s.clientAddress();
  };
  Server server(config, testMethods(), nullptr, hooks);
  server.start();
  Client client;
  ClientOptions o;
  o.port = server.port();
  o.user = "Ialice";
  o.password = "pw";
  o.filterSettings = testFilterSettings();
  o.uniqueId = "acme";
  client.connect(o);
  std::lock_guard lock(m);
  EXPECT_EQ(seen, "Ialice|pw|acme|127.0.0.1");
}

}  // namespace
}  // namespace ostrel::rpc::test
