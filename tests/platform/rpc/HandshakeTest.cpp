// Handshake: every filter combination, refused differences and versions,
// wrong keys, a client written by hand from the protocol document, the order
// of the hooks and refused logins.

#include <gtest/gtest.h>
#include <zlib.h>

#include <optional>
#include <stdexcept>
#include <utility>

#include "platform/rpc/StreamTransfer.h"
#include "platform/rpc/filters/Pc1Cipher.h"
#include "platform/rpc/filters/RsaKeyPair.h"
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

// A client of the previous protocol (bodies enciphered before they were
// compressed, each frame from the start of the keystream) or of a later one
// is told which version it spoke and which the server speaks.
TEST(RpcHandshake, RefusesAnotherProtocolVersionNamingBoth) {
  TestServer ts;
  for (const std::int64_t version : {wire::kProtocolVersion - 1, wire::kProtocolVersion + 1}) {
    auto channel = rawConnect(ts.server->port());
    wire::MessageWriter hello;
    auto& p = hello.begin("hello", 4);
    wire::packText(p, wire::kProtocolName);
    p.pack_int64(version);
    p.pack_array(0);
    channel->sendPlain(hello.take());
    const wire::Message reply = channel->receivePlain(Clock::now() + std::chrono::seconds(20));
    ASSERT_EQ(reply.tag(), "error");
    EXPECT_EQ(wire::asText(reply.at(1), ""), "Protocol version " + std::to_string(version) +
                                                 " is not supported; the server speaks " +
                                                 std::to_string(wire::kProtocolVersion) + ".");
  }
  EXPECT_EQ(wire::kProtocolVersion, 3);
  EXPECT_EQ(ts.state.events.count("connect"), 0u);
}

// A client as docs/PROTOCOL.md describes it, written by hand with the
// default filters: their exact property values, the RSA key exchange, then
// every body zlib-flagged and deflated before PC1, and one PC1 keystream per
// direction that runs on from frame to frame.
class HandWrittenClient {
 public:
  explicit HandWrittenClient(std::uint16_t port) : channel_(rawConnect(port)) {}

  void hello() {
    wire::MessageWriter w;
    auto& p = w.begin("hello", 4);
    wire::packText(p, "ostrel-rpc");
    p.pack_int64(3);
    const std::vector<std::pair<std::string, FilterProperties>> filters = {
        {"PC1", {}},
        {"RSA", {{"UseGlobalKey", "true"}, {"KeyLength", "1024"}, {"KeyExponent", "3"}}},
        {"ZLibCompression", {{"CompressMoreThan", "1024"}}}};
    p.pack_array(static_cast<std::uint32_t>(filters.size()));
    for (const auto& [id, properties] : filters) {
      p.pack_array(2);
      wire::packText(p, id);
      p.pack_array(static_cast<std::uint32_t>(properties.size()));
      for (const auto& [name, value] : properties) {
        p.pack_array(2);
        wire::packText(p, name);
        wire::packText(p, value);
      }
    }
    channel_->sendPlain(w.take());
  }

  // The key exchange; both keystreams start from the session key.
  void sendKey(const wire::Message& welcome, const std::string& sessionKey) {
    wire::MessageWriter w;
    wire::packBytes(w.begin("key", 2),
                    rsaEncryptWithPublicKey(wire::asBytes(welcome.at(1), "the public key"), sessionKey));
    channel_->sendPlain(w.take());
    sending_.emplace(sessionKey);
    receiving_.emplace(sessionKey);
  }

  // Sent stored (flag 0), which a receiver takes at any size.
  void send(std::string body) {
    body.insert(body.begin(), '\0');
    sending_->encrypt(body);
    channel_->sendPlain(std::move(body));
  }

  // The next body as it crossed the wire, and the message inside it.
  std::pair<std::string, wire::Message> receive() {
    std::string wireBody = channel_->receivePlainBody(deadline()).value();
    std::string body = wireBody;
    receiving_->decrypt(body);
    if (body.empty()) throw std::runtime_error("a body without its zlib flag");
    if (body[0] == 0) return {wireBody, wire::Message::parse(body.substr(1))};
    if (body[0] != 1) throw std::runtime_error("an unknown zlib flag");
    std::string inflated(4u << 20, '\0');
    uLongf size = inflated.size();
    if (uncompress(reinterpret_cast<Bytef*>(inflated.data()), &size,
                   reinterpret_cast<const Bytef*>(body.data() + 1), body.size() - 1) != Z_OK) {
      throw std::runtime_error("not a zlib stream");
    }
    inflated.resize(size);
    return {wireBody, wire::Message::parse(std::move(inflated))};
  }

  FrameChannel& channel() { return *channel_; }
  static Deadline deadline() { return Clock::now() + std::chrono::seconds(20); }

 private:
  std::unique_ptr<FrameChannel> channel_;
  std::optional<Pc1Cipher> sending_;
  std::optional<Pc1Cipher> receiving_;
};

TEST(RpcHandshake, AClientWrittenFromTheProtocolDocumentIsServed) {
  TestServer ts;
  HandWrittenClient client(ts.server->port());
  client.hello();
  const wire::Message welcome = client.channel().receivePlain(HandWrittenClient::deadline());
  ASSERT_EQ(welcome.tag(), "welcome") << wire::asText(welcome.at(1), "");
  client.sendKey(welcome, "chosen by client");

  wire::MessageWriter connect;
  auto& c = connect.begin("connect", 3);
  wire::packText(c, "ostrel-rpc-check");
  c.pack_array(2);
  for (const auto& [name, value] : {std::pair{"DSAuthenticationUser", "Ltester"},
                                    std::pair{"DSAuthenticationPassword", "secret"}}) {
    c.pack_array(2);
    wire::packText(c, name);
    wire::packText(c, value);
  }
  client.send(connect.take());
  EXPECT_EQ(client.channel().receivePlain(HandWrittenClient::deadline()).tag(), "ok");
  EXPECT_EQ(client.receive().second.tag(), "connected");

  // The same compressible reply twice: each crosses the wire deflated, and
  // the two frames differ because the keystream has run on.
  const std::string text = std::string(300 * 1024, 'x') + "the end";
  std::vector<std::string> wireBodies;
  for (int i = 0; i < 2; ++i) {
    wire::MessageWriter call;
    auto& p = call.begin("call", 3);
    wire::packText(p, "EchoString");
    p.pack_array(1);
    packArg(p, Arg::text(text));
    client.send(call.take());
    auto [wireBody, reply] = client.receive();
    ASSERT_EQ(reply.tag(), "result");
    EXPECT_EQ(unpackArg(reply.at(1)).value.asText(), text);
    EXPECT_LT(wireBody.size(), text.size() / 50);
    wireBodies.push_back(wireBody);
  }
  EXPECT_NE(wireBodies[0], wireBodies[1]);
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

// Only wrong credentials are slowed: with a delay longer than the login
// time, one counted failure would leave the refusal unanswered and refuse
// the address's next login unchecked.
TEST(RpcHandshake, ARefusalByTheConnectHookIsNoFailedLogin) {
  TestServer ts(defaultFilterIds(), [](ServerConfig& c) {
    c.loginThrottle.firstDelay = c.loginThrottle.maxDelay = std::chrono::minutes(10);
    c.handshakeTimeout = std::chrono::seconds(3);
  });
  for (int i = 0; i < 3; ++i) {
    Client refused;
    EXPECT_THROW(refused.connect(ts.clientOptions("Xrefuse")), ConnectRefused);
  }
  EXPECT_EQ(ts.connect()->call("EchoString", {Arg::text("in")}).result.asText(), "in");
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
