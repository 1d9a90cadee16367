#include "platform/service/FileLimit.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

namespace ostrel::service {
namespace {

TEST(FileLimit, RaisesTheSoftLimitToTheHardOne) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = std::min<rlim_t>(saved.rlim_max, 256);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);

  const OpenFileLimit limit = raiseOpenFileLimit();
  rlimit now{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, saved.rlim_max);
  EXPECT_EQ(limit.soft, static_cast<std::uint64_t>(saved.rlim_max));
  EXPECT_EQ(limit.hard, static_cast<std::uint64_t>(saved.rlim_max));
  setrlimit(RLIMIT_NOFILE, &saved);
}

}  // namespace
}  // namespace ostrel::service
