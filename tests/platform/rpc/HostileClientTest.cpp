// Hostile clients over real sockets: each attack is refused with a clear
// error, the server's memory, threads and descriptors come back to where
// they were, and a bystander session goes on untouched.

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "platform/rpc/PacketCodec.h"
#include "platform/rpc/StreamTransfer.h"
#include "tests/platform/rpc/RpcTestSupport.h"
#include "tests/support/TempDir.h"

namespace ostrel::rpc::test {
namespace {

using namespace std::chrono_literals;
using Ids = std::vector<std::string>;

// ZLibCompression only: raw test clients can speak it and it can be abused.
const Ids kZlib{"ZLibCompression"};
constexpr std::uint32_t kSessionFrameLimit = 1u << 20;
constexpr std::uint64_t kUploadCap = 1u << 20;
constexpr int kCopies = 8;  // connections per attack, at once

Deadline soon() { return Clock::now() + 20s; }

std::string header(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

void writeRaw(FrameChannel& channel, const std::string& bytes) {
  channel.socket().writeAll(bytes.data(), bytes.size());
}

// A body for the ZLibCompression filter: its "deflated" flag, then `size`
// zero bytes deflated (8 MiB deflate to about 8 KB).
std::string deflatedZeros(std::size_t size) {
  const std::string zeros(size, '\0');
  uLongf n = compressBound(static_cast<uLong>(size));
  std::string out(n + 1, '\0');
  out[0] = 1;
  compress2(reinterpret_cast<Bytef*>(out.data() + 1), &n, reinterpret_cast<const Bytef*>(zeros.data()),
            static_cast<uLong>(size), 9);
  out.resize(n + 1);
  return out;
}

// A message "tag" followed by `values` nils.
std::string manyValues(const char* tag, std::uint32_t values) {
  wire::MessageWriter w;
  auto& p = w.begin(tag, values + 1);
  for (std::uint32_t i = 0; i < values; ++i) p.pack_nil();
  return w.take();
}

// A call of StreamSize whose stream argument announces `size` bytes (-1: unknown).
void sendStreamCall(FrameChannel& channel, std::int64_t size) {
  wire::MessageWriter w;
  auto& p = w.begin("call", 3);
  wire::packText(p, "StreamSize");
  p.pack_array(1);
  p.pack_array(2);
  p.pack_int(static_cast<int>(Kind::Stream));
  p.pack_int64(size);
  channel.send(w.take());
}

void sendChunk(FrameChannel& channel, std::size_t size) {
  wire::MessageWriter w;
  wire::packBytes(w.begin("chunk", 2), patternBytes(size));
  channel.send(w.take());
}

// The error the server answers with, once it has closed too; or what came
// instead, in angle brackets.
std::string refusalOf(FrameChannel& channel, bool filtered) {
  std::string text;
  try {
    const wire::Message m = filtered ? channel.receive(soon()) : channel.receivePlain(soon());
    text = m.tag() == "error" ? std::string(wire::asText(m.at(1), "error")) : "<" + std::string(m.tag()) + ">";
  } catch (const std::exception& e) {
    return std::string("<") + e.what() + ">";
  }
  try {
    if (channel.receivePlainBody(soon())) text += " <and the connection stayed open>";
  } catch (const ConnectionClosed&) {
  }
  return text;
}

struct Attack {
  const char* name;
  bool loggedIn;  // after a successful login
  std::function<void(FrameChannel&)> run;
  const char* refusal;  // part of the error the server answers with
};

std::vector<Attack> attacks() {
  // Made once, before any attacker connects: deflating 8 MiB takes long
  // enough under load for the login clock of a connection to run out.
  static const std::string bomb = deflatedZeros(8u << 20);
  return {
      {"a frame announced at 2 GiB", false, [](FrameChannel& c) { writeRaw(c, header(0x7fffffff)); },
       "exceeds the limit of 16384 bytes"},
      {"a frame one byte over the login limit", false,
       [](FrameChannel& c) { writeRaw(c, header(16385) + std::string(100, 'x')); },
       "exceeds the limit of 16384 bytes"},
      {"a greeting of 16,000 values", false, [](FrameChannel& c) { c.sendPlain(manyValues("hello", 16000)); },
       "values in"},
      {"an array announcing 4 billion values", false,
       [](FrameChannel& c) { c.sendPlain("\xdd\xff\xff\xff\xff"); }, "more than 256 values"},
      {"values nested 1000 deep", false,
       [](FrameChannel& c) { c.sendPlain(std::string(1000, '\x91') + "\xc0"); }, "nested more than 32 deep"},
      {"a connect message that inflates to 8 MiB", false,
       [](FrameChannel& c) {
         if (rawHello(c, kZlib).tag() == "welcome") c.sendPlain(bomb);
       },
       "inflates past the limit of 16384 bytes"},
      {"a greeting that stops half way", false,
       [](FrameChannel& c) { writeRaw(c, header(100) + "ten bytes."); }, "The transfer stalled"},
      {"silence after connecting", false, [](FrameChannel&) {}, "Handshake not completed in time"},

      {"a frame over the session limit", true,
       [](FrameChannel& c) { writeRaw(c, header(kSessionFrameLimit + 1)); },
       "exceeds the limit of 1048576 bytes"},
      {"a request of a million values", true, [](FrameChannel& c) { c.send(manyValues("call", 1000000)); },
       "values in"},
      {"a chunk that inflates to 8 MiB", true,
       [](FrameChannel& c) {
         sendStreamCall(c, -1);
         c.sendPlain(bomb);
       },
       "inflates past the limit of 1048576 bytes"},
      {"a request that stops half way", true,
       [](FrameChannel& c) { writeRaw(c, header(100) + "ten bytes."); }, "The transfer stalled"},
      {"a stream that stops half way", true,
       [](FrameChannel& c) {
         sendStreamCall(c, -1);
         sendChunk(c, 64 * 1024);
       },
       "The transfer stalled"},
      {"an upload announced over the cap", true,
       [](FrameChannel& c) { sendStreamCall(c, static_cast<std::int64_t>(kUploadCap) + 1); },
       "exceed the upload limit of 1048576 bytes"},
      {"an upload that grows over the cap", true,
       [](FrameChannel& c) {
         sendStreamCall(c, -1);
         for (std::uint64_t sent = 0; sent <= kUploadCap; sent += 64 * 1024) sendChunk(c, 64 * 1024);
       },
       "exceed the upload limit of 1048576 bytes"},
  };
}

// Counts the files created in a folder, as a spool file would be.
class FileCreations {
 public:
  explicit FileCreations(const std::filesystem::path& folder) : fd_(inotify_init1(IN_NONBLOCK)) {
    inotify_add_watch(fd_, folder.c_str(), IN_CREATE);
  }
  ~FileCreations() { ::close(fd_); }
  int count() {
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        count_ += (event->mask & IN_CREATE) ? 1 : 0;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return count_;
  }

 private:
  int fd_;
  int count_ = 0;
};

class HostileClients : public ::testing::Test {
 protected:
  HostileClients()
      : ts(kZlib,
           [this](ServerConfig& c) {
             c.handshakeTimeout = 500ms;
             c.transferTimeout = 200ms;
             c.maxFrameSize = kSessionFrameLimit;
             c.maxUploadBytes = kUploadCap;
             c.spoolMemoryLimit = 1024;
             c.tempDir = spoolDir.path();
             c.loginThrottle.firstDelay = 1ms;
             c.loginThrottle.maxDelay = 8ms;
           }),
        bystander(ts.connect()) {
    EXPECT_EQ(bystander->call("EchoString", {Arg::text("warm")}).result.asText(), "warm");
    rawConnect(ts.server->port());
    EXPECT_TRUE(ts.waitForIdle(1));
    idle = Footprint::now();
  }

  // Once the attackers are gone: the server serves the bystander alone,
  // holds about what it held before, and still answers.
  void expectBackToIdle() {
    ASSERT_TRUE(ts.waitForIdle(1));
    // A connection's thread ends a moment after the server counts the
    // connection closed (longer in a sanitized build).
    Footprint after = Footprint::now();
    for (const auto limit = Clock::now() + 5s; after.threads > idle.threads + 2 && Clock::now() < limit;) {
      std::this_thread::sleep_for(10ms);
      after = Footprint::now();
    }
    EXPECT_LE(after.threads, idle.threads + 2);
    EXPECT_LE(after.descriptors, idle.descriptors + 2);
    EXPECT_LT(after.rssKb - idle.rssKb, 64 * 1024);  // freed memory the allocator keeps
    EXPECT_EQ(bystander->call("EchoString", {Arg::text("still")}).result.asText(), "still");
  }

  ostrel::test::TempDir spoolDir{"rpc-hostile"};
  TestServer ts;
  std::unique_ptr<Client> bystander;
  Footprint idle;
};

TEST_F(HostileClients, EveryAttackIsRefusedAndLeavesNothingBehind) {
  for (const Attack& attack : attacks()) {
    SCOPED_TRACE(attack.name);
    std::vector<std::string> results(kCopies);
    std::vector<std::thread> attackers;
    for (int i = 0; i < kCopies; ++i) {
      attackers.emplace_back([&, i] {
        auto raw = rawConnect(ts.server->port());
        if (attack.loggedIn) {
          const wire::Message reply = rawHandshake(*raw, "Ltester", "secret", kZlib);
          if (reply.tag() != "connected") {
            results[i] = "<no login>";
            return;
          }
        }
        try {
          attack.run(*raw);
        } catch (const RpcError&) {
          // The server may refuse before the attack is all out.
        }
        results[i] = refusalOf(*raw, attack.loggedIn);
      });
    }
    for (auto& t : attackers) t.join();
    for (const auto& result : results) EXPECT_NE(result.find(attack.refusal), std::string::npos) << result;
    expectBackToIdle();
  }
  EXPECT_TRUE(std::filesystem::is_empty(spoolDir.path()));
}

TEST_F(HostileClients, StreamsAMethodDoesNotTakeAreReadPastWithoutSpooling) {
  FileCreations created(spoolDir.path());
  const std::string bytes = patternBytes(300000);
  const std::pair<const char*, const char*> refused[] = {
      {"NoSuchMethod", "Unknown method \"NoSuchMethod\""},
      {"EchoString", "argument 1 must be Text, not Stream"},
  };
  for (const auto& [method, expected] : refused) {
    try {
      bystander->call(method, {Arg::bytes(bytes)});
      ADD_FAILURE() << method << " took the stream";
    } catch (const RemoteError& e) {
      EXPECT_NE(std::string(e.what()).find(expected), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(created.count(), 0);
  // A method that takes the stream gets it through a spool file.
  EXPECT_EQ(bystander->call("StreamSize", {Arg::bytes(bytes)}).result.asInt64(), 300000);
  EXPECT_EQ(created.count(), 1);
  expectBackToIdle();
}

TEST_F(HostileClients, ALoginFloodIsRefusedWithoutHooksAndLeavesOtherAddressesAlone) {
  constexpr int kThreads = 10, kEach = 10;
  std::atomic<int> refused{0};
  std::atomic<int> finished{0};
  std::vector<std::string> unexpected;
  std::mutex unexpectedMutex;
  std::vector<std::thread> flood;
  for (int t = 0; t < kThreads; ++t) {
    flood.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        ClientOptions o = ts.clientOptions("Ltester", "wrong");
        o.localAddress = "127.0.0.2";
        Client client;
        try {
          client.connect(o);
          std::lock_guard lock(unexpectedMutex);
          unexpected.push_back("a wrong password was accepted");
        } catch (const ConnectRefused& e) {
          if (std::string(e.what()).find("Login refused") != std::string::npos) {
            ++refused;
          } else {
            std::lock_guard lock(unexpectedMutex);
            unexpected.push_back(e.what());
          }
        } catch (const std::exception& e) {
          std::lock_guard lock(unexpectedMutex);
          unexpected.push_back(e.what());
        }
      }
      ++finished;
    });
  }
  // Meanwhile logins from another address go through.
  int logins = 0;
  do {
    EXPECT_EQ(ts.connect()->call("EchoString", {Arg::text("in")}).result.asText(), "in");
    ++logins;
  } while (finished < kThreads);
  for (auto& t : flood) t.join();

  EXPECT_EQ(refused.load(), kThreads * kEach);
  EXPECT_EQ(unexpected, std::vector<std::string>{});
  ASSERT_TRUE(ts.waitForIdle(1));
  // The refused logins never got past authenticate.
  EXPECT_EQ(ts.state.events.count("connect"), static_cast<std::size_t>(1 + logins));
  EXPECT_EQ(ts.state.events.count("disconnect"), static_cast<std::size_t>(logins));
  expectBackToIdle();
}

TEST(RpcHostileLimits, ConnectionsOverTheLoginCapAreRefusedAtOnce) {
  TestServer ts(kZlib, [](ServerConfig& c) {
    c.maxPendingLogins = 2;
    c.handshakeTimeout = 300ms;
  });
  auto first = rawConnect(ts.server->port());
  auto second = rawConnect(ts.server->port());
  for (auto limit = Clock::now() + 20s; ts.server->pendingLoginCount() < 2 && Clock::now() < limit;) {
    std::this_thread::sleep_for(1ms);
  }
  Client client;
  try {
    client.connect(ts.clientOptions());
    ADD_FAILURE() << "a third login went ahead";
  } catch (const ConnectRefused& e) {
    EXPECT_NE(std::string(e.what()).find("Too many connections are logging in at once (2)"), std::string::npos)
        << e.what();
  }
  EXPECT_TRUE(ts.waitForLog("Refused a connection: Too many connections"));
  // Once the silent ones have timed out, logins go ahead again.
  ASSERT_TRUE(ts.waitForIdle());
  EXPECT_EQ(ts.connect()->call("EchoString", {Arg::text("in")}).result.asText(), "in");
}

TEST(RpcHostileLimits, ConnectionsOverTheSessionCapAreRefusedAtOnce) {
  TestServer ts(kZlib, [](ServerConfig& c) {
    c.maxSessions = 2;
    c.maxSessionsPerAddress = 2;
  });
  EXPECT_EQ(ts.server->sessionCap(), 2u);
  auto a = ts.connect();
  auto b = ts.connect();
  Client client;
  try {
    client.connect(ts.clientOptions());
    ADD_FAILURE() << "a third session was served";
  } catch (const ConnectRefused& e) {
    EXPECT_NE(std::string(e.what()).find("The server is full: it serves at most 2 sessions at once."),
              std::string::npos)
        << e.what();
  }
  a->close();
  ASSERT_TRUE(ts.waitForIdle(1));
  EXPECT_EQ(ts.connect()->call("EchoString", {Arg::text("in")}).result.asText(), "in");
  EXPECT_EQ(b->call("EchoString", {Arg::text("b")}).result.asText(), "b");
}

ClientOptions from(const TestServer& ts, const std::string& address, const std::string& password = "secret") {
  ClientOptions o = ts.clientOptions("Ltester", password);
  o.localAddress = address;
  return o;
}

TEST(RpcHostileLimits, AnAddressHoldsAtMostItsShareOfTheSessions) {
  TestServer ts(kZlib, [](ServerConfig& c) { c.maxSessions = 16; });
  EXPECT_EQ(ts.server->sessionShare(), 2u);
  std::vector<std::unique_ptr<Client>> sessions;
  for (int i = 0; i < 2; ++i) {
    sessions.push_back(std::make_unique<Client>());
    sessions.back()->connect(from(ts, "127.0.0.2"));
  }
  Client third;
  try {
    third.connect(from(ts, "127.0.0.2"));
    ADD_FAILURE() << "an address took a third session";
  } catch (const ConnectRefused& e) {
    EXPECT_NE(std::string(e.what()).find("one address may hold 2 sessions"), std::string::npos) << e.what();
  }
  Client other;
  other.connect(from(ts, "127.0.0.3"));
  EXPECT_EQ(other.call("EchoString", {Arg::text("in")}).result.asText(), "in");
  // A session given back makes room for the address again.
  sessions.front()->close();
  ASSERT_TRUE(ts.waitForIdle(2));
  Client again;
  again.connect(from(ts, "127.0.0.2"));
  EXPECT_EQ(again.call("EchoString", {Arg::text("again")}).result.asText(), "again");
}

TEST(RpcHostileLimits, ABurstOfLoginsFromOneAddressWaitsItsTurnAndAllGetIn) {
  constexpr int kClients = 60;
  TestServer ts({}, [](ServerConfig& c) {
    c.handshakeWorkers = 2;
    c.handshakeWorkersPerAddress = 1;
  });
  std::atomic<int> in{0};
  std::vector<std::string> failures;
  std::mutex mutex;
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      try {
        Client client;
        client.connect(from(ts, "127.0.0.2"));
        if (client.call("EchoString", {Arg::text("in")}).result.asText() == "in") ++in;
      } catch (const std::exception& e) {
        std::lock_guard lock(mutex);
        failures.push_back(e.what());
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(in.load(), kClients);
  EXPECT_EQ(failures, std::vector<std::string>{});
}

TEST(RpcHostileLimits, ConnectionsHeldOpenByOneAddressDoNotKeepOthersOutNorTakeAThreadEach) {
  constexpr int kSilent = 120, kGreeted = 40, kParked = 40;
  TestServer ts(kZlib, [](ServerConfig& c) {
    c.handshakeWorkers = 4;
    c.handshakeWorkersPerAddress = 2;
    c.handshakeTimeout = 60s;
    c.transferTimeout = 60s;
  });
  ts.connect()->call("EchoString", {Arg::text("warm")});
  ASSERT_TRUE(ts.waitForIdle());
  const Footprint idle = Footprint::now();

  // 127.0.0.2 opens connections and leaves them silent, after the greeting,
  // or one byte short of a whole frame.
  asio::io_context io;
  std::vector<std::unique_ptr<FrameChannel>> held;
  auto open = [&] {
    asio::ip::tcp::socket socket(io);
    socket.open(asio::ip::tcp::v4());
    socket.bind({asio::ip::make_address("127.0.0.2"), 0});
    socket.connect({asio::ip::make_address("127.0.0.1"), ts.server->port()});
    held.push_back(std::make_unique<FrameChannel>(std::make_unique<Socket>(std::move(socket)), 1u << 20));
    return held.back().get();
  };
  for (int i = 0; i < kSilent; ++i) open();
  for (int i = 0; i < kGreeted; ++i) ASSERT_EQ(rawHello(*open(), kZlib).tag(), "welcome");
  for (int i = 0; i < kParked; ++i) writeRaw(*open(), header(16384) + std::string(16383, '\x01'));
  for (auto limit = Clock::now() + 20s; ts.server->pendingLoginCount() < held.size() && Clock::now() < limit;) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(ts.server->pendingLoginCount(), held.size());

  // Meanwhile logins from another address go through, one after another.
  for (int i = 0; i < 5; ++i) {
    Client client;
    client.connect(from(ts, "127.0.0.3"));
    EXPECT_EQ(client.call("EchoString", {Arg::text("in")}).result.asText(), "in");
  }
  // And the held connections took no thread of their own.
  EXPECT_LT(Footprint::now().threads - idle.threads, 10);
  held.clear();
  ASSERT_TRUE(ts.waitForIdle());
}

TEST(RpcHostileLimits, AFailedLoginsWaitHoldsNothingThatOtherAddressesNeed) {
  TestServer ts(kZlib, [](ServerConfig& c) {
    c.handshakeWorkers = 2;
    c.handshakeWorkersPerAddress = 1;
    c.loginThrottle.firstDelay = 1000ms;
    c.loginThrottle.maxDelay = 1000ms;
  });
  std::thread wrong([&] {
    Client client;
    EXPECT_THROW(client.connect(from(ts, "127.0.0.2", "wrong")), ConnectRefused);
  });
  ASSERT_TRUE(ts.state.events.waitFor("authenticate:Ltester@127.0.0.2"));
  // While the refusal waits, another address logs in.
  Client other;
  other.connect(from(ts, "127.0.0.3"));
  EXPECT_EQ(other.call("EchoString", {Arg::text("in")}).result.asText(), "in");
  wrong.join();
}

TEST(RpcHostileLimits, GuessesSentAtOnceFromOneAddressAreCheckedOneAfterTheOther) {
  constexpr int kGuesses = 6;
  // A delay longer than the login may wait: after the first failure, the
  // others are refused unchecked.
  TestServer ts(kZlib, [](ServerConfig& c) {
    c.handshakeTimeout = 2s;
    c.loginThrottle.firstDelay = 60s;
    c.loginThrottle.maxDelay = 60s;
  });
  std::mutex mutex;
  std::map<std::string, int> refusals;
  std::vector<std::thread> guesses;
  for (int i = 0; i < kGuesses; ++i) {
    guesses.emplace_back([&] {
      Client client;
      try {
        client.connect(from(ts, "127.0.0.2", "wrong"));
      } catch (const std::exception& e) {
        std::lock_guard lock(mutex);
        ++refusals[e.what()];
      }
    });
  }
  for (auto& t : guesses) t.join();
  EXPECT_EQ(ts.state.events.count("authenticate:Ltester@127.0.0.2"), 1u);
  const std::map<std::string, int> expected = {
      {"Login refused: the user name or password is not valid.", 1},
      {"Login refused: too many failed logins from this address. Try again later.", kGuesses - 1}};
  EXPECT_EQ(refusals, expected);
}

// A raw connection to the server from `address`.
std::unique_ptr<FrameChannel> rawConnectFrom(std::uint16_t port, const std::string& address, asio::io_context& io) {
  asio::ip::tcp::socket socket(io);
  socket.open(asio::ip::tcp::v4());
  socket.bind({asio::ip::make_address(address), 0});
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  return std::make_unique<FrameChannel>(std::make_unique<Socket>(std::move(socket)), 1u << 20);
}

TEST(RpcHostileLimits, GuessesAtAnAccountDoNotKeepItsOwnerOut) {
  struct Case {
    std::vector<std::string> guessers;
    bool ownerGetsIn;
  };
  const Case cases[] = {{{"127.0.0.2"}, true}, {{"127.0.0.2", "127.0.0.4"}, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.guessers.size()) + " guessing addresses");
    // After a failure, its address and account wait longer than a login may.
    TestServer ts(kZlib, [](ServerConfig& config) {
      config.loginThrottle.firstDelay = 60s;
      config.loginThrottle.maxDelay = 60s;
    });
    asio::io_context io;
    for (const std::string& address : c.guessers) {
      auto raw = rawConnectFrom(ts.server->port(), address, io);
      std::thread guess([&] {
        try {
          rawHandshake(*raw, "Ltester", "wrong", kZlib);
        } catch (const RpcError&) {
        }
      });
      const bool checked = ts.state.events.waitFor("authenticate:Ltester@" + address);
      raw->socket().shutdown();  // the guesser does not wait for its refusal
      guess.join();
      ASSERT_TRUE(checked);
      ASSERT_TRUE(ts.waitForLog(address + ": Login refused: the user name or password is not valid."));
    }
    Client owner;
    try {
      owner.connect(from(ts, "127.0.0.3"));
      EXPECT_TRUE(c.ownerGetsIn) << "the owner got in";
      EXPECT_EQ(owner.call("EchoString", {Arg::text("in")}).result.asText(), "in");
    } catch (const ConnectRefused& e) {
      EXPECT_FALSE(c.ownerGetsIn) << e.what();
      EXPECT_NE(std::string(e.what()).find("too many failed logins"), std::string::npos) << e.what();
    }
  }
}

TEST(RpcHostileMemory, TwoHundredConnectionsThatNeverLogInHoldLittleMemory) {
  constexpr int kConnections = 200;
  TestServer ts(kZlib, [](ServerConfig& c) {
    c.maxPendingLogins = kConnections;
    c.handshakeTimeout = 20s;
    c.transferTimeout = 20s;
  });
  ts.connect()->call("EchoString", {Arg::text("warm")});
  rawConnect(ts.server->port());
  ASSERT_TRUE(ts.waitForIdle());
  const Footprint idle = Footprint::now();

  // Each parks a frame one byte short of the login limit, or a greeting
  // and then such a frame through the filters.
  std::vector<std::unique_ptr<FrameChannel>> parked;
  for (int i = 0; i < kConnections; ++i) {
    auto raw = rawConnect(ts.server->port());
    if (i % 2 == 1) {
      ASSERT_EQ(rawHello(*raw, kZlib).tag(), "welcome");
    }
    writeRaw(*raw, header(16384) + std::string(16383, '\x01'));
    parked.push_back(std::move(raw));
  }
  for (auto limit = Clock::now() + 20s; ts.server->connectionCount() < kConnections && Clock::now() < limit;) {
    std::this_thread::sleep_for(1ms);
  }
  std::this_thread::sleep_for(100ms);  // for the last bytes to be read
  const Footprint attacked = Footprint::now();
  EXPECT_EQ(ts.server->connectionCount(), static_cast<std::size_t>(kConnections));
  EXPECT_LT(attacked.rssKb - idle.rssKb, 100 * 1024);
  RecordProperty("rssGrowthKb", static_cast<int>(attacked.rssKb - idle.rssKb));
  std::printf("200 connections that never log in: %ld kB more resident memory, %ld more threads\n",
              attacked.rssKb - idle.rssKb, attacked.threads - idle.threads);
  parked.clear();
  ASSERT_TRUE(ts.waitForIdle());
  EXPECT_LE(Footprint::now().descriptors, idle.descriptors + 2);
}

TEST(RpcHostileMemory, ADeltaThatTakesTooMuchMemoryToDecodeIsRefusedAndTheSessionGoesOn) {
  TestServer ts(kZlib, [](ServerConfig& c) { c.maxDeltaMemory = 1u << 20; });
  auto client = ts.connect();
  // Rows of nulls: a byte each on the wire, tens of bytes each decoded.
  data::Delta delta;
  delta.fields = samplePacket(1).fields;
  const data::Row nulls(delta.fields.size(), data::Value{data::Null{}});
  for (int i = 0; i < 3000; ++i) delta.rows.push_back({data::ChangeKind::Modify, nulls, nulls, {}});
  ASSERT_LT(encodeDelta(delta).size(), 1u << 20);
  try {
    client->applyUpdates("Items", delta, -1);
    ADD_FAILURE() << "the delta was decoded";
  } catch (const RemoteError& e) {
    EXPECT_NE(std::string(e.what()).find("takes more than 1 MB of memory to decode"), std::string::npos)
        << e.what();
  }
  EXPECT_EQ(client->call("EchoString", {Arg::text("still")}).result.asText(), "still");
}

TEST(RpcHostileMemory, AnnouncedFramesTakeMemoryOnlyAsTheirBytesCome) {
  constexpr int kConnections = 20;
  TestServer ts(kZlib, [](ServerConfig& c) { c.transferTimeout = 20s; });
  ts.connect()->call("EchoString", {Arg::text("warm")});
  rawConnect(ts.server->port());
  ASSERT_TRUE(ts.waitForIdle());
  const Footprint idle = Footprint::now();

  // Sessions that announce a frame at the limit (64 MiB) and send ten bytes.
  std::vector<std::unique_ptr<FrameChannel>> parked;
  for (int i = 0; i < kConnections; ++i) {
    auto raw = rawConnect(ts.server->port());
    ASSERT_EQ(rawHandshake(*raw, "Ltester", "secret", kZlib).tag(), "connected");
    writeRaw(*raw, header(wire::kDefaultMaxFrameSize) + "ten bytes.");
    parked.push_back(std::move(raw));
  }
  std::this_thread::sleep_for(100ms);  // for the bytes to be read
  EXPECT_EQ(ts.server->connectionCount(), static_cast<std::size_t>(kConnections));
  EXPECT_LT(Footprint::now().rssKb - idle.rssKb, 100 * 1024);  // not 20 x 64 MiB
  parked.clear();
  ASSERT_TRUE(ts.waitForIdle());
}

}  // namespace
}  // namespace ostrel::rpc::test

namespace ostrel::rpc::test {
namespace {

// A call's frame inflates, its argument is decoded and its reply packed
// within the server's memory budget: a request that does not fit waits a
// moment for room and is then refused with the reason, and the session
// goes on; every byte taken is given back.
TEST(RpcHostileMemory, RequestsTakeTheirMemoryFromTheBudgetAndWaitOrAreRefused) {
  memory::MemoryBudget budget(8u << 20);
  budget.setWaitLimit(300ms);
  TestServer ts({"ZLibCompression"}, [&](ServerConfig& c) { c.memoryBudget = &budget; });
  auto client = ts.connect();
  // 16 MiB of one letter: some 16 KB on the wire, more than the whole budget decoded.
  try {
    client->call("EchoString", {Arg::text(std::string(16u << 20, 'b'))});
    ADD_FAILURE() << "the call was taken";
  } catch (const RemoteError& e) {
    EXPECT_NE(std::string(e.what()).find("The server's memory for clients is in use"), std::string::npos)
        << e.what();
  }
  const std::string fits(1u << 20, 'f');
  EXPECT_EQ(client->call("EchoString", {Arg::text(fits)}).result.asText(), fits);

  // Room held elsewhere: the call waits, and runs once the room is given back.
  memory::MemoryReservation elsewhere(budget);
  elsewhere.grow(7u << 20);
  try {
    client->call("EchoString", {Arg::text(fits)});
    ADD_FAILURE() << "the call was taken beside 7 MiB held elsewhere";
  } catch (const RemoteError& e) {
    EXPECT_NE(std::string(e.what()).find("The server's memory for clients is in use (7 of 8 MB)"),
              std::string::npos)
        << e.what();
  }
  std::thread giveBack([&] {
    std::this_thread::sleep_for(100ms);
    elsewhere.release();
  });
  EXPECT_EQ(client->call("EchoString", {Arg::text(fits)}).result.asText(), fits);
  giveBack.join();
  EXPECT_LE(budget.peak(), budget.limit());
  EXPECT_GT(budget.peak(), 2u << 20);
  client->close();
  ASSERT_TRUE(ts.waitForIdle());
  EXPECT_EQ(budget.used(), 0u);
}

}  // namespace
}  // namespace ostrel::rpc::test
