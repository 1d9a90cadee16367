// The login throttle on a clock of its own: delays per address and per
// account, what a success clears, one check at a time per address, and
// tables that stay bounded and keep the worst offenders.

#include "platform/rpc/LoginThrottle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace ostrel::rpc {
namespace {

using namespace std::chrono_literals;
using Clock = LoginThrottle::Clock;

const Clock::time_point t0 = Clock::time_point() + 1h;

TEST(LoginThrottle, DelaysDoublePerAddressAndPerAccountUpToTheirCap) {
  LoginThrottle throttle({100ms, 3200ms, 16, 15min});
  const std::chrono::milliseconds expected[] = {100ms, 200ms, 400ms, 800ms, 1600ms, 3200ms, 3200ms};
  for (const auto delay : expected) EXPECT_EQ(throttle.failed("127.0.0.2", "Lalice", t0), delay);
  // Another address naming another account is not slowed.
  EXPECT_EQ(throttle.failed("127.0.0.3", "Lbob", t0), 100ms);
  EXPECT_EQ(throttle.readyAt("127.0.0.4", "Lcarol", t0), t0);
  // The same address naming another account is.
  EXPECT_EQ(throttle.readyAt("127.0.0.2", "Lcarol", t0), t0 + 3200ms);
  EXPECT_EQ(throttle.readyAt("127.0.0.2", "Lcarol", t0 + 4s), t0 + 4s);
  // The account's owner at another address is not slowed by one address's
  // guesses; once a second address guesses at the account, every address
  // is (names differing in case are one account).
  EXPECT_EQ(throttle.readyAt("127.0.0.4", "LALICE", t0), t0);
  EXPECT_EQ(throttle.failed("127.0.0.5", "Lalice", t0), 3200ms);
  EXPECT_EQ(throttle.readyAt("127.0.0.4", "LALICE", t0), t0 + 3200ms);
}

TEST(LoginThrottle, ASuccessClearsItsAccountButNotItsAddress) {
  LoginThrottle throttle({100ms, 3200ms, 16, 15min});
  // A tenant guesses at Lbob and logs into its own Lalice between guesses:
  // its guesses keep getting slower.
  std::chrono::milliseconds delay{};
  for (int i = 0; i < 6; ++i) {
    delay = throttle.failed("127.0.0.2", "Lbob", t0);
    throttle.succeeded("Lalice");
  }
  EXPECT_EQ(delay, 3200ms);
  EXPECT_EQ(throttle.readyAt("127.0.0.2", "Lbob", t0), t0 + 3200ms);
  // A success for the account guessed at clears that account only.
  throttle.succeeded("Lbob");
  EXPECT_EQ(throttle.readyAt("127.0.0.9", "Lbob", t0), t0);
  EXPECT_EQ(throttle.readyAt("127.0.0.2", "Lbob", t0), t0 + 3200ms);
}

TEST(LoginThrottle, ForgetsOldFailuresAndKeepsTheWorstOffendersWhenFull) {
  LoginThrottle throttle({100ms, 3200ms, 3, 10min});
  throttle.failed("10.0.0.1", "a", t0);
  throttle.failed("10.0.0.1", "a", t0);
  EXPECT_EQ(throttle.failed("10.0.0.1", "a", t0 + 10min), 100ms);  // failed long ago: afresh
  EXPECT_EQ(throttle.readyAt("10.0.0.1", "a", t0 + 30min), t0 + 30min);

  // 10.0.0.2 fails often; then many addresses fail once each.
  for (int i = 0; i < 4; ++i) throttle.failed("10.0.0.2", "x", t0 + 30min);
  for (int i = 3; i < 60; ++i) throttle.failed("10.0.1." + std::to_string(i), "y" + std::to_string(i), t0 + 31min);
  EXPECT_EQ(throttle.addressCount(), 3u);
  EXPECT_EQ(throttle.accountCount(), 3u);
  EXPECT_EQ(throttle.failed("10.0.0.2", "z", t0 + 32min), 1600ms);  // still remembered
}

TEST(LoginThrottle, Ipv6AddressesCountByTheirNetwork) {
  LoginThrottle throttle;
  EXPECT_EQ(throttle.failed("2001:db8:1:2::1", "a", t0), 100ms);
  EXPECT_EQ(throttle.failed("2001:db8:1:2:ffff::7", "b", t0), 200ms);
  EXPECT_EQ(throttle.failed("2001:db8:1:3::1", "c", t0), 100ms);
  EXPECT_EQ(throttle.failed("::ffff:10.1.1.1", "d", t0), 100ms);
  EXPECT_EQ(throttle.failed("::ffff:10.1.1.2", "e", t0), 100ms);
}

TEST(LoginThrottle, LoginsOfOneAddressAreCheckedOneAtATime) {
  LoginThrottle throttle({1ms, 2ms, 16, 15min});
  const auto later = Clock::now() + 60s;
  auto first = throttle.acquire("127.0.0.2", "a", later);
  ASSERT_TRUE(first.has_value());
  // Another address goes ahead meanwhile.
  EXPECT_TRUE(throttle.acquire("127.0.0.3", "a", later).has_value());
  // The same address waits for the first check: its turn by the deadline
  // does not come.
  EXPECT_FALSE(throttle.acquire("127.0.0.2", "b", Clock::now() + 20ms).has_value());
  std::atomic<bool> second{false};
  std::thread waiter([&] {
    auto pass = throttle.acquire("127.0.0.2", "b", later);
    second = pass.has_value();
  });
  first->succeeded();
  waiter.join();
  EXPECT_TRUE(second);
  // A shut throttle ends every wait.
  auto held = throttle.acquire("127.0.0.2", "a", later);
  std::thread blocked([&] { EXPECT_FALSE(throttle.acquire("127.0.0.2", "a", later).has_value()); });
  throttle.shutdown();
  blocked.join();
}

TEST(LoginThrottle, AnAddressWithoutFailuresGoesBeforeGuessesAtTheAccountItWaitsFor) {
  LoginThrottle throttle({100ms, 100ms, 16, 15min});
  // Two addresses guessed at Lalice a while ago: their delays are over.
  const auto past = Clock::now() - 1s;
  throttle.failed("10.0.0.1", "Lalice", past);
  throttle.failed("10.0.0.2", "Lalice", past);
  // The owner's login waits: its address checks another login.
  auto busy = throttle.acquire("10.0.1.1", "Lbob", Clock::now() + 60s);
  ASSERT_TRUE(busy.has_value());
  std::atomic<bool> ownerIn{false};
  std::thread owner([&] {
    auto pass = throttle.acquire("10.0.1.1", "Lalice", Clock::now() + 60s);
    ownerIn = pass.has_value();
    if (pass) pass->succeeded();
  });
  // Once the owner waits, a guess at the account waits behind it: one that
  // may not wait is refused.
  bool guessWaits = false;
  for (const auto limit = Clock::now() + 20s; !guessWaits && Clock::now() < limit;) {
    guessWaits = !throttle.acquire("10.0.0.1", "Lalice", Clock::now()).has_value();
  }
  EXPECT_TRUE(guessWaits);
  EXPECT_FALSE(ownerIn);
  // A guess at another account does not wait.
  EXPECT_TRUE(throttle.acquire("10.0.0.1", "Lcarol", Clock::now()).has_value());
  busy.reset();
  owner.join();
  EXPECT_TRUE(ownerIn);
  EXPECT_TRUE(throttle.acquire("10.0.0.1", "Lalice", Clock::now()).has_value());
}

TEST(LoginThrottle, ALoginWaitingWhileItsAddressFailsGetsItsTurnOnceTheDelayIsOver) {
  LoginThrottle throttle({1ms, 2ms, 16, 15min});
  auto first = throttle.acquire("127.0.0.2", "a", Clock::now() + 60s);
  ASSERT_TRUE(first.has_value());
  // The second login begins waiting while its address has no failures;
  // meanwhile the address fails, and its delay is over by the first
  // login's end.
  std::atomic<bool> second{false};
  std::thread waiter([&] { second = throttle.acquire("127.0.0.2", "a", Clock::now() + 10s).has_value(); });
  std::this_thread::sleep_for(100ms);
  throttle.failed("127.0.0.2", "b", Clock::now() - 1s);
  first.reset();
  waiter.join();
  EXPECT_TRUE(second);
}

TEST(LoginThrottle, AFailureMakesTheNextLoginOfItsAddressWaitItsDelay) {
  LoginThrottle throttle({300ms, 300ms, 16, 15min});
  auto pass = throttle.acquire("127.0.0.2", "a", Clock::now() + 60s);
  ASSERT_TRUE(pass.has_value());
  EXPECT_EQ(pass->failed(), 300ms);
  const auto failedAt = Clock::now();
  // A deadline before the delay's end: refused unchecked, at once.
  EXPECT_FALSE(throttle.acquire("127.0.0.2", "b", failedAt + 100ms).has_value());
  EXPECT_TRUE(throttle.acquire("127.0.0.2", "b", Clock::now() + 60s).has_value());
  EXPECT_GE(Clock::now() - failedAt, 300ms);
}

}  // namespace
}  // namespace ostrel::rpc
