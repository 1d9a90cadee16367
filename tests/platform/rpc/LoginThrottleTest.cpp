// The login throttle on a clock of its own: delays per address, turns for
// logins at once, the reset by a success, and a table that stays bounded.

#include "platform/rpc/LoginThrottle.h"

#include <gtest/gtest.h>

namespace ostrel::rpc {
namespace {

using namespace std::chrono_literals;
using Clock = LoginThrottle::Clock;

const Clock::time_point t0 = Clock::time_point() + 1h;
const Clock::time_point never = Clock::time_point::max();

TEST(LoginThrottle, DelaysDoubleUpToTheirCapPerAddressAndASuccessResets) {
  LoginThrottle throttle({100ms, 3200ms, 16, 15min});
  const std::chrono::milliseconds expected[] = {100ms, 200ms, 400ms, 800ms, 1600ms, 3200ms, 3200ms};
  for (const auto delay : expected) EXPECT_EQ(throttle.failed("127.0.0.2", t0), delay);
  EXPECT_EQ(throttle.failed("127.0.0.3", t0), 100ms);  // another address is not slowed
  throttle.succeeded("127.0.0.2");
  EXPECT_EQ(throttle.failed("127.0.0.2", t0), 100ms);
}

TEST(LoginThrottle, LoginsOfAnAddressThatFailedAreCheckedOneDelayApart) {
  LoginThrottle throttle({100ms, 3200ms, 16, 15min});
  EXPECT_EQ(throttle.turn("127.0.0.2", never, t0), t0);  // no failure yet: no wait
  EXPECT_EQ(throttle.failed("127.0.0.2", t0), 100ms);
  EXPECT_EQ(throttle.failed("127.0.0.2", t0), 200ms);
  // Three logins at once: the first after the last refusal's delay, the
  // others one delay later each.
  EXPECT_EQ(throttle.turn("127.0.0.2", never, t0), t0 + 200ms);
  EXPECT_EQ(throttle.turn("127.0.0.2", never, t0), t0 + 400ms);
  EXPECT_EQ(throttle.turn("127.0.0.2", never, t0), t0 + 600ms);
  // A turn after the login's own deadline is not taken.
  EXPECT_EQ(throttle.turn("127.0.0.2", t0 + 700ms, t0), std::nullopt);
  EXPECT_EQ(throttle.turn("127.0.0.2", t0 + 800ms, t0), t0 + 800ms);
  EXPECT_EQ(throttle.turn("127.0.0.9", t0, t0), t0);
}

TEST(LoginThrottle, ForgetsOldFailuresAndStaysBounded) {
  LoginThrottle throttle({100ms, 3200ms, 3, 10min});
  throttle.failed("10.0.0.1", t0);
  throttle.failed("10.0.0.1", t0);
  EXPECT_EQ(throttle.failed("10.0.0.1", t0 + 10min), 100ms);  // failed long ago: afresh
  EXPECT_EQ(throttle.turn("10.0.0.1", never, t0 + 30min), t0 + 30min);

  throttle.failed("10.0.0.2", t0 + 30min);
  throttle.failed("10.0.0.3", t0 + 31min);
  throttle.failed("10.0.0.4", t0 + 32min);
  throttle.failed("10.0.0.5", t0 + 33min);
  EXPECT_EQ(throttle.addressCount(), 3u);
  // 10.0.0.2 failed longest ago and made room; the others are remembered.
  EXPECT_EQ(throttle.failed("10.0.0.2", t0 + 34min), 100ms);
  EXPECT_EQ(throttle.failed("10.0.0.5", t0 + 34min), 200ms);
}

TEST(LoginThrottle, Ipv6AddressesCountByTheirNetwork) {
  LoginThrottle throttle;
  EXPECT_EQ(throttle.failed("2001:db8:1:2::1", t0), 100ms);
  EXPECT_EQ(throttle.failed("2001:db8:1:2:ffff::7", t0), 200ms);
  EXPECT_EQ(throttle.failed("2001:db8:1:3::1", t0), 100ms);
  EXPECT_EQ(throttle.failed("::ffff:10.1.1.1", t0), 100ms);
  EXPECT_EQ(throttle.failed("::ffff:10.1.1.2", t0), 100ms);
}

}  // namespace
}  // namespace ostrel::rpc
