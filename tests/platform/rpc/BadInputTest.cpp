// Bad input ends the request or the connection that sent it, with a clear
// error where the peer can still read one and a log line, and never
// disturbs the other sessions.

#include <gtest/gtest.h>

#include "platform/rpc/StreamTransfer.h"
#include "tests/platform/rpc/RpcTestSupport.h"

namespace ostrel::rpc::test {
namespace {

// Each call computes a fresh deadline, so every receive in these tests gets its own 20-second
// window rather than sharing one.
const Deadline kSoon() { return Clock::now() + std::chrono::seconds(20); }

// For an "error" reply this returns the message text at index 1; for any other reply it returns
// the tag in angle brackets, so a failed find prints what actually arrived.
std::string errorText(const wire::Message& m) {
  return m.tag() == "error" ? std::string(wire::asText(m.at(1), "error")) : "<" + std::string(m.tag()) + ">";
}

class RpcBadInput : public ::testing::Test {
 protected:
  // The fixture starts its server with no filter ids, so raw connections can talk plain frames
  // without cipher or compression; `bystander` logs in before any bad input is sent.
  RpcBadInput()
      : ts(std::vector<std::string>{}, [](ServerConfig& c) {
          // 300 ms keeps the handshake-timeout test short, since both of its connections must wait
          // this long for the refusal.
          c.handshakeTimeout = std::chrono::milliseconds(300);
          // This is the in-session frame limit; the oversized-call test sends a 2 MiB text to go
          // past it.
          c.maxFrameSize = 1u << 20;
        }),
        bystander(ts.connect()) {}

  // The session opened before the bad input still works, and so does a new one.
  void expectOthersServed() {
    EXPECT_EQ(bystander->call("EchoString", {Arg::text("still")}).result.asText(), "still");
    EXPECT_EQ(ts.connect()->call("EchoString", {Arg::text("new")}).result.asText(), "new");
  }

  TestServer ts;
  std::unique_ptr<Client> bystander;
};

TEST_F(RpcBadInput, GarbageAndOversizedLengthsGetAnErrorBeforeTheClose) {
  // Read as a frame length, the first four bytes of each input go past the pre-login limit, so the
  // server refuses each one before reading a body.
  const std::string inputs[] = {std::string("GET / HTTP/1.0\r\n\r\n"), std::string("\x7f\xff\xff\xff", 4),
                                std::string("\x00\x20\x00\x01", 4)};
  for (const auto& bytes : inputs) {
    // Each input gets a new connection, because the server closes the one that sent the previous
    // input.
    auto raw = rawConnect(ts.server->port());
    raw->socket().writeAll(bytes.data(), bytes.size());
    const wire::Message reply = raw->receivePlain(kSoon());
    // Before the login the small limit applies.
    EXPECT_NE(errorText(reply).find("exceeds the limit of 16384 bytes"), std::string::npos)
        << errorText(reply);
    EXPECT_FALSE(raw->receivePlainBody(kSoon()).has_value());  // then the server closes
  }
  EXPECT_TRUE(ts.waitForLog("exceeds the limit"));
  expectOthersServed();
}

TEST_F(RpcBadInput, AFrameThatIsNoMessageIsRefused) {
  auto raw = rawConnect(ts.server->port());
  // A complete frame whose body does not parse as a message, sent before any handshake.
  const std::string frame("\x00\x00\x00\x03\xc1\x00\x01", 7);
  raw->socket().writeAll(frame.data(), frame.size());
  EXPECT_NE(errorText(raw->receivePlain(kSoon())).find("Malformed message"), std::string::npos);
  EXPECT_TRUE(ts.waitForLog("Malformed message"));
  expectOthersServed();
}

TEST_F(RpcBadInput, ATruncatedFrameIsLoggedAndDropped) {
  {
    auto raw = rawConnect(ts.server->port());
    // The header promises more bytes than the ten that follow; the socket closes when `raw` leaves
    // the block, partway through the frame.
    const std::string frame = std::string("\x00\x00\x00\x64", 4) + "only ten b";
    raw->socket().writeAll(frame.data(), frame.size());
  }  // closed in the middle of the frame
  EXPECT_TRUE(ts.waitForLog("Truncated frame"));
  expectOthersServed();
}

TEST_F(RpcBadInput, AHandshakeThatNeverCompletesIsDropped) {
  // The silent connection sends nothing, so only the 300 ms handshake timeout can end it.
  auto silent = rawConnect(ts.server->port());
  const wire::Message reply = silent->receivePlain(kSoon());
  EXPECT_NE(errorText(reply).find("Handshake not completed in time"), std::string::npos)
      << errorText(reply);
  EXPECT_FALSE(silent->receivePlainBody(kSoon()).has_value());

  // A greeting alone does not reset the clock either.
  auto halfway = rawConnect(ts.server->port());
  wire::MessageWriter hello;
  auto& p = hello.begin("hello", 4);
  wire::packText(p, wire::kProtocolName);
  p.pack_int64(wire::kProtocolVersion);
  // An empty filter list matches this fixture's server, so the greeting is accepted and the server
  // answers "welcome".
  p.pack_array(0);
  halfway->sendPlain(hello.take());
  EXPECT_EQ(halfway->receivePlain(kSoon()).tag(), "welcome");
  EXPECT_NE(errorText(halfway->receivePlain(kSoon())).find("not completed in time"), std::string::npos);
  // The half-finished handshake never reaches the connect hook, so the only count comes from the
  // bystander's login.
  EXPECT_EQ(ts.state.events.count("connect"), 1u);  // only the bystander's
  expectOthersServed();
}

TEST_F(RpcBadInput, BrokenRequestsInASessionEndThatConnectionOnly) {
  struct Case {
    std::string body;
    std::string expected;
  };
  auto pack = [](const std::function<void(wire::MessageWriter&)>& fill) {
    wire::MessageWriter w;
    fill(w);
    return w.take();
  };
  const Case cases[] = {
      {std::string("\xc1", 1), "Malformed message"},
      {pack([](wire::MessageWriter& w) { wire::packBytes(w.begin("chunk", 2), "x"); }),
       "stream part outside a request"},
      {pack([](wire::MessageWriter& w) { w.begin("call", 3).pack_int(5).pack_array(0); }), "the method name must be text"},
      {pack([](wire::MessageWriter& w) {
         auto& p = w.begin("call", 3);
         wire::packText(p, "EchoString");
         p.pack_array(1);
         p.pack_array(2);
         p.pack_int(9);  // no such kind
         p.pack_nil();
       }),
       "unknown kind code 9"},
  };
  for (const auto& c : cases) {
    auto raw = rawConnect(ts.server->port());
    // Each case first completes the handshake, so the failure happens inside a session and not
    // during login.
    ASSERT_EQ(rawHandshake(*raw).tag(), "connected");
    raw->send(c.body);
    EXPECT_NE(errorText(raw->receive(kSoon())).find(c.expected), std::string::npos) << c.expected;
    EXPECT_FALSE(raw->receiveBody(kSoon()).has_value()) << c.expected;
  }
  expectOthersServed();
}

// Unlike the broken requests above, an unknown request tag gets an error but leaves the session
// open; the echo call on the same connection proves this.
TEST_F(RpcBadInput, AnUnknownRequestEndsOnlyThatRequest) {
  auto raw = rawConnect(ts.server->port());
  ASSERT_EQ(rawHandshake(*raw).tag(), "connected");
  wire::MessageWriter w;
  w.begin("subscribe", 1);
  raw->send(w.take());
  EXPECT_NE(errorText(raw->receive(kSoon())).find("Unknown request \"subscribe\""), std::string::npos);
  wire::MessageWriter call;
  auto& p = call.begin("call", 3);
  wire::packText(p, "EchoString");
  p.pack_array(1);
  packArg(p, Arg::text("same session"));
  raw->send(call.take());
  const wire::Message reply = raw->receive(kSoon());
  ASSERT_EQ(reply.tag(), "result");
  EXPECT_EQ(unpackArg(reply.at(1)).value.asText(), "same session");
}

TEST_F(RpcBadInput, AFrameOverTheLimitInASessionEndsIt) {
  auto client = ts.connect();
  try {
    // 2u << 20 is 2097152 characters, twice the fixture's 1 MiB `maxFrameSize`.
    client->call("EchoString", {Arg::text(std::string(2u << 20, 'a'))});
    ADD_FAILURE() << "an oversized frame was served";
  } catch (const RpcError& e) {
    EXPECT_NE(std::string(e.what()).find("exceeds the limit"), std::string::npos) << e.what();
  }
  // The oversized frame ended the session, so later calls on this client fail as well.
  EXPECT_THROW(client->call("EchoString", {Arg::text("x")}), RpcError);
  expectOthersServed();
}

}  // namespace
}  // namespace ostrel::rpc::test
