// The outage report's lines: one when the outage starts, counted summaries
// no more often than its interval, one when it ends.

#include "server/container/OutageReport.h"

#include <gtest/gtest.h>

#include <functional>

namespace ostrel::test {
namespace {

using container::OutageReport;

std::string stderrOf(const std::function<void()>& work) {
  ::testing::internal::CaptureStderr();
  work();
  return ::testing::internal::GetCapturedStderr();
}

TEST(OutageReportTest, AnOutageIsReportedWhenItStartsAndWhenItEnds) {
  OutageReport report("the log", std::chrono::hours(1));
  EXPECT_EQ(stderrOf([&] { report.succeeded(); }), "");
  EXPECT_FALSE(report.down());

  EXPECT_EQ(stderrOf([&] {
              for (int i = 1; i <= 5; ++i) report.failed("error " + std::to_string(i));
            }),
            "ostrel: the log cannot be used: error 1\n");
  EXPECT_TRUE(report.down());

  EXPECT_EQ(stderrOf([&] {
              report.succeeded();
              report.succeeded();
            }),
            "ostrel: the log works again after 5 failures\n");
  EXPECT_FALSE(report.down());

  // The next outage is a new one.
  EXPECT_EQ(stderrOf([&] { report.failed("again"); }), "ostrel: the log cannot be used: again\n");
}

TEST(OutageReportTest, ALongOutageIsSummedUpOncePerInterval) {
  OutageReport report("the log", std::chrono::milliseconds(0));
  EXPECT_EQ(stderrOf([&] {
              report.failed("a");
              report.failed("b");
              report.failed("c");
            }),
            "ostrel: the log cannot be used: a\n"
            "ostrel: the log is still unreachable (1 more failures): b\n"
            "ostrel: the log is still unreachable (1 more failures): c\n");
}

}  // namespace
}  // namespace ostrel::test
