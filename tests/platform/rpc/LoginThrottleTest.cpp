// The login throttle on a clock of its own: delays per address and per
// account, what a success clears, and tables that stay bounded and keep
// the worst offenders.

#include "platform/rpc/LoginThrottle.h"

#include <gtest/gtest.h>

#include <string>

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
  // The account's owner at an address without failures is never slowed,
  // however many addresses guess at the account; an address that failed
  // once, naming anything, waits for the account's delay too (names
  // differing in case are one account).
  for (int i = 5; i < 30; ++i) throttle.failed("127.0.1." + std::to_string(i), "Lalice", t0);
  EXPECT_EQ(throttle.readyAt("127.0.0.4", "LALICE", t0), t0);
  EXPECT_FALSE(throttle.hasFailed("127.0.0.4", t0));
  EXPECT_EQ(throttle.readyAt("127.0.0.3", "LALICE", t0), t0 + 3200ms);
  EXPECT_EQ(throttle.readyAt("127.0.0.3", "Lbob", t0), t0 + 100ms);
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

}  // namespace
}  // namespace ostrel::rpc
