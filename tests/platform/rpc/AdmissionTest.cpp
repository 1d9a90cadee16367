// Who gets in while others hold what they may: connections logging in
// never take a session's place, a full login pool still lets a new
// address in, addresses and accounts hold bounded shares of the sessions
// and of the handshake workers, and the waits after failed logins hold no
// worker and never keep out an account's owner. Clients come from several
// addresses of 127.0.0.0/8.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "tests/platform/rpc/RpcTestSupport.h"

namespace ostrel::rpc::test {
namespace {

using namespace std::chrono_literals;

const std::vector<std::string> kNoFilters{};

ClientOptions from(const TestServer& ts, const std::string& address, const std::string& password = "secret",
                   const std::string& account = {}) {
  ClientOptions o = ts.clientOptions("Ltester", password);
  o.localAddress = address;
  o.uniqueId = account;
  return o;
}

// A raw connection from `address` that says nothing: it stays logging in.
std::unique_ptr<FrameChannel> silentFrom(const TestServer& ts, const std::string& address,
                                         asio::io_context& io) {
  asio::ip::tcp::socket socket(io);
  socket.open(asio::ip::tcp::v4());
  socket.bind({asio::ip::make_address(address), 0});
  socket.connect({asio::ip::make_address("127.0.0.1"), ts.server->port()});
  return std::make_unique<FrameChannel>(std::make_unique<Socket>(std::move(socket)), 1u << 20);
}

bool waitForPending(const TestServer& ts, std::size_t n) {
  for (const auto limit = Clock::now() + 20s; Clock::now() < limit; std::this_thread::sleep_for(1ms)) {
    if (ts.server->pendingLoginCount() == n) return true;
  }
  return false;
}

// The refusal of a login, or empty when it got in.
std::string refusalOf(const ClientOptions& options) {
  try {
    Client client;
    client.connect(options);
    return client.call("EchoString", {Arg::text("in")}).result.asText() == "in" ? "" : "<no echo>";
  } catch (const std::exception& e) {
    return e.what();
  }
}

bool closedByServer(FrameChannel& channel) {
  try {
    return !channel.receivePlainBody(Clock::now() + 5s).has_value();
  } catch (const ConnectionClosed&) {
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

TEST(RpcAdmission, ConnectionsLoggingInNeverTakeASessionsPlace) {
  TestServer ts(kNoFilters, [](ServerConfig& c) {
    c.maxSessions = 2;
    c.maxSessionsPerAddress = 1;
    c.maxPendingLogins = 64;
    c.handshakeTimeout = 60s;
  });
  asio::io_context io;
  std::vector<std::unique_ptr<FrameChannel>> silent;
  for (int i = 0; i < 20; ++i) silent.push_back(silentFrom(ts, "127.0.0.2", io));
  ASSERT_TRUE(waitForPending(ts, silent.size()));
  // Both places are still there for those who log in.
  Client first, second;
  first.connect(from(ts, "127.0.0.3"));
  second.connect(from(ts, "127.0.0.4"));
  EXPECT_EQ(second.call("EchoString", {Arg::text("in")}).result.asText(), "in");
  // A third finds the sessions full, however few are logging in.
  EXPECT_NE(refusalOf(from(ts, "127.0.0.5")).find("The server is full: it serves at most 2 sessions"),
            std::string::npos);
}

TEST(RpcAdmission, AFullLoginPoolLetsANewAddressInInPlaceOfTheOldestOfTheAddressHoldingMost) {
  TestServer ts(kNoFilters, [](ServerConfig& c) {
    c.maxPendingLogins = 8;
    c.handshakeTimeout = 60s;
  });
  asio::io_context io;
  std::vector<std::unique_ptr<FrameChannel>> big, small;
  for (int i = 0; i < 6; ++i) big.push_back(silentFrom(ts, "127.0.0.2", io));
  for (int i = 0; i < 2; ++i) small.push_back(silentFrom(ts, "127.0.0.3", io));
  ASSERT_TRUE(waitForPending(ts, 8));

  // A new address gets in: 127.0.0.2's oldest connection makes room.
  EXPECT_EQ(refusalOf(from(ts, "127.0.0.4")), "");
  EXPECT_TRUE(closedByServer(*big[0]));
  EXPECT_TRUE(ts.waitForLog("127.0.0.2: Closed a connection still logging in"));
  big.push_back(silentFrom(ts, "127.0.0.2", io));  // the pool is full again
  ASSERT_TRUE(waitForPending(ts, 8));
  // The address holding most gets no more; one that holds less gets in.
  EXPECT_NE(refusalOf(from(ts, "127.0.0.2")).find("Too many connections are logging in at once (8)"),
            std::string::npos);
  EXPECT_EQ(refusalOf(from(ts, "127.0.0.3")), "");
  EXPECT_TRUE(closedByServer(*big[1]));
  EXPECT_LE(ts.server->pendingLoginCount(), 8u);
  // The others still wait for their logins.
  for (std::size_t i = 2; i < big.size(); ++i) {
    EXPECT_EQ(rawHandshake(*big[i]).tag(), "connected") << i;
  }
}

TEST(RpcAdmission, AnAccountHoldsAtMostItsShareOfTheSessions) {
  TestServer ts(kNoFilters, [](ServerConfig& c) {
    c.maxSessions = 16;
    c.maxSessionsPerAccount = 2;
  });
  // Two sessions of acme, from two addresses; the third is refused, after
  // its check, with a reason that is not about its password.
  std::vector<std::unique_ptr<Client>> acme;
  for (const char* address : {"127.0.0.2", "127.0.0.3"}) {
    acme.push_back(std::make_unique<Client>());
    acme.back()->connect(from(ts, address, "secret", "acme"));
  }
  EXPECT_NE(refusalOf(from(ts, "127.0.0.4", "secret", "acme")).find("this account holds 2 sessions"),
            std::string::npos);
  // Other accounts, and logins naming none, are not held back.
  EXPECT_EQ(refusalOf(from(ts, "127.0.0.4", "secret", "beta")), "");
  EXPECT_EQ(refusalOf(from(ts, "127.0.0.4")), "");
  // A session given back makes room for the account again.
  acme.front()->close();
  ASSERT_TRUE(ts.waitForIdle(1));
  EXPECT_EQ(refusalOf(from(ts, "127.0.0.4", "secret", "acme")), "");
}

// Wrong logins from four addresses, each of which waits out a long delay:
// none of those waits holds a worker, so a correct login from a fifth
// address is in while every refusal is still due.
TEST(RpcAdmission, WaitsAfterFailedLoginsHoldNoWorker) {
  TestServer ts(kNoFilters, [](ServerConfig& c) {
    c.handshakeWorkers = 2;
    c.handshakeWorkersPerAddress = 1;
    // A delay longer than a second login of an address may wait: its
    // refusal is due after 3 s, and its address's further logins are
    // refused unchecked.
    c.handshakeTimeout = 4s;
    c.loginThrottle.firstDelay = 3s;
    c.loginThrottle.maxDelay = 3s;
  });
  constexpr int kPerAddress = 3;
  const std::vector<std::string> guessers = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
  std::atomic<int> checkedAnswered{0};  // the refusals that wait out the delay
  std::vector<std::thread> guesses;
  for (const std::string& address : guessers) {
    for (int i = 0; i < kPerAddress; ++i) {
      guesses.emplace_back([&, address] {
        if (refusalOf(from(ts, address, "wrong")).find("not valid") != std::string::npos) ++checkedAnswered;
      });
    }
  }
  for (const std::string& address : guessers) ASSERT_TRUE(ts.state.events.waitFor("authenticate:Ltester@" + address));
  const auto began = Clock::now();
  EXPECT_EQ(refusalOf(from(ts, "127.0.0.6")), "");
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
  EXPECT_EQ(checkedAnswered.load(), 0);
  std::printf("correct login from a fifth address while four wait out failed logins: %lld ms\n",
              static_cast<long long>(took.count()));
  for (auto& t : guesses) t.join();
  EXPECT_EQ(checkedAnswered.load(), static_cast<int>(guessers.size()));
  // The guesses of one address were checked one at a time: one each.
  for (const std::string& address : guessers) EXPECT_EQ(ts.state.events.count("authenticate:Ltester@" + address), 1u);
}

TEST(RpcAdmission, TheOwnerGetsInWhateverOthersGuessAndAnAddressIsToldOnlyOfItsOwnFailures) {
  // After a failure, its address and account wait longer than a login may.
  TestServer ts(kNoFilters, [](ServerConfig& c) {
    c.handshakeTimeout = 4s;
    c.loginThrottle.firstDelay = 60s;
    c.loginThrottle.maxDelay = 60s;
  });
  // Guesses at the account from many addresses, each a fresh one.
  std::vector<std::thread> guesses;
  std::vector<std::string> guessers;
  for (int i = 10; i < 22; ++i) guessers.push_back("127.0.1." + std::to_string(i));
  for (const std::string& address : guessers) {
    guesses.emplace_back([&, address] { refusalOf(from(ts, address, "wrong")); });
  }
  for (const std::string& address : guessers) ASSERT_TRUE(ts.state.events.waitFor("authenticate:Ltester@" + address));
  // The owner, at an address without failures, gets in at once, again and again.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(refusalOf(from(ts, "127.0.0.3")), "") << i;
  // A guessing address is held back, and told why.
  EXPECT_NE(refusalOf(from(ts, guessers.front())).find("too many failed logins from this address"),
            std::string::npos);
  for (auto& t : guesses) t.join();
}

// A check that the server cannot make (its database fails, or it has no
// room) is no wrong password: the client is told so, and its address is
// not slowed as if it had guessed.
TEST(RpcAdmission, ACheckTheServerCannotMakeIsNoFailedLogin) {
  TestServer ts(kNoFilters, [](ServerConfig& c) {
    c.handshakeTimeout = 4s;
    c.loginThrottle.firstDelay = 60s;
    c.loginThrottle.maxDelay = 60s;
  });
  ClientOptions unchecked = from(ts, "127.0.0.2");
  unchecked.user = "Xunchecked";
  const std::string refusal = refusalOf(unchecked);
  EXPECT_NE(refusal.find("the server cannot check the login now: no room to read the logins"), std::string::npos)
      << refusal;
  EXPECT_EQ(refusal.find("password"), std::string::npos) << refusal;
  EXPECT_EQ(refusalOf(from(ts, "127.0.0.2")), "");
}

// Login checks naming one account that stall (its database hangs) hold at
// most that account's share of the workers: another account's login goes
// through meanwhile.
TEST(RpcAdmission, OneAccountsStalledChecksHoldOnlyItsShareOfTheWorkers) {
  constexpr int kStalled = 6;
  TestServer ts(kNoFilters, [](ServerConfig& c) {
    c.handshakeWorkers = 4;
    c.handshakeWorkersPerAccount = 2;
  });
  std::mutex mutex;
  std::condition_variable released;
  bool release = false;
  ts.state.duringCheck = [&](const ConnectInfo& info) {
    if (info.properties.uniqueId != "stuck") return;
    std::unique_lock lock(mutex);
    released.wait_for(lock, 30s, [&] { return release; });
  };
  std::vector<std::thread> stalled;
  for (int i = 0; i < kStalled; ++i) {
    stalled.emplace_back([&, i] { refusalOf(from(ts, "127.0.0." + std::to_string(10 + i), "secret", "stuck")); });
  }
  auto stalledChecks = [&] {
    std::size_t n = 0;
    for (int i = 0; i < kStalled; ++i) n += ts.state.events.count("authenticate:Ltester@127.0.0." + std::to_string(10 + i));
    return n;
  };
  for (const auto limit = Clock::now() + 20s; stalledChecks() < 2 && Clock::now() < limit;) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(stalledChecks(), 2u);
  std::this_thread::sleep_for(200ms);  // for the other stalled logins to reach the queue
  EXPECT_EQ(stalledChecks(), 2u);  // they wait for the account's share
  EXPECT_EQ(refusalOf(from(ts, "127.0.0.3", "secret", "other")), "");
  EXPECT_EQ(refusalOf(from(ts, "127.0.0.3")), "");
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  released.notify_all();
  for (auto& t : stalled) t.join();
  // Each stalled login was checked in the end, two at a time.
  std::size_t checked = 0;
  for (int i = 0; i < kStalled; ++i) checked += ts.state.events.count("authenticate:Ltester@127.0.0." + std::to_string(10 + i));
  EXPECT_EQ(checked, static_cast<std::size_t>(kStalled));
}

// Four addresses hold all they may: all but one of their shares of the
// sessions (an address at its share can open no more connections), the
// whole login pool in silent connections, and guesses that wait out their
// delays. A correct login from a fifth address still gets in, at once.
TEST(RpcAdmission, ACorrectLoginFromAFifthAddressGetsInWhileFourHoldAllTheyMay) {
  constexpr int kSilentEach = 16;
  TestServer ts(kNoFilters, [](ServerConfig& c) {
    c.maxSessions = 40;  // an address's share: 5
    c.maxPendingLogins = 32;
    c.handshakeTimeout = 4s;
    c.loginThrottle.firstDelay = 3s;
    c.loginThrottle.maxDelay = 3s;
  });
  const std::vector<std::string> holders = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
  std::vector<std::unique_ptr<Client>> sessions;
  for (const std::string& address : holders) {
    for (std::size_t i = 0; i + 1 < ts.server->sessionShare(); ++i) {
      sessions.push_back(std::make_unique<Client>());
      sessions.back()->connect(from(ts, address));
    }
  }
  std::vector<std::thread> guesses;
  for (const std::string& address : holders) {
    guesses.emplace_back([&, address] { refusalOf(from(ts, address, "wrong")); });
  }
  for (const std::string& address : holders) ASSERT_TRUE(ts.state.events.waitFor("authenticate:Ltester@" + address, 5));
  asio::io_context io;
  std::vector<std::unique_ptr<FrameChannel>> silent;
  for (int i = 0; i < kSilentEach; ++i) {
    for (const std::string& address : holders) silent.push_back(silentFrom(ts, address, io));
  }
  ASSERT_TRUE(waitForPending(ts, 32));

  const auto began = Clock::now();
  Client fifth;
  fifth.connect(from(ts, "127.0.0.6"));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
  EXPECT_EQ(fifth.call("EchoString", {Arg::text("in")}).result.asText(), "in");
  EXPECT_LT(took, 3s);  // a hang, not a speed: the guesses' refusals are due after 3 s
  std::printf("correct login from a fifth address while four hold all they may: %lld ms\n",
              static_cast<long long>(took.count()));
  for (auto& t : guesses) t.join();
}

}  // namespace
}  // namespace ostrel::rpc::test
