// The housekeeping timer's own thread: ticks while enabled, none while
// disabled, and the busy mark as a counter.

#include <gtest/gtest.h>

#include <atomic>

#include "server/container/HousekeepingTimer.h"
#include "tests/support/ChildProcess.h"
#include "tests/server/container/ContainerFixture.h"

namespace ostrel::test {
namespace {

using container::HousekeepingTimer;
using namespace std::chrono_literals;

TEST(HousekeepingTimerTest, TicksOnlyWhileEnabled) {
  HousekeepingTimer timer(5ms);
  std::atomic<int> calls{0};
  timer.setOnTimer([&] { ++calls; });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(calls.load(), 0);  // off at creation
  EXPECT_FALSE(timer.enabled());

  timer.enable();
  ASSERT_TRUE(eventually([&] { return calls.load() >= 3; }));
  timer.disable();
  const auto ticks = timer.tickCount();
  // A tick under way when disable() came may still finish; none starts after.
  std::this_thread::sleep_for(50ms);
  EXPECT_LE(timer.tickCount(), ticks + 1);
  const auto settled = timer.tickCount();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(timer.tickCount(), settled);
}

TEST(HousekeepingTimerTest, BusyMarkCounts) {
  HousekeepingTimer timer;
  EXPECT_EQ(timer.tag(), 0);
  {
    HousekeepingTimer::BusyGuard a(timer);
    timer.acquireBusy();
    EXPECT_EQ(timer.tag(), 2);
    timer.releaseBusy();
    EXPECT_EQ(timer.tag(), 1);  // still held by the guard
  }
  EXPECT_EQ(timer.tag(), 0);
}

TEST(HousekeepingTimerTest, TakingTheBusyMarkWaitsForARunningTick) {
  HousekeepingTimer timer;
  std::atomic<bool> tickWorking{false}, tickDone{false}, markTaken{false};
  std::thread tick([&] {
    const HousekeepingTimer::TickHold hold(timer);
    tickWorking = true;
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(markTaken.load()) << "the mark was taken while the tick worked";
    tickDone = true;
  });
  ASSERT_TRUE(eventually([&] { return tickWorking.load(); }));
  timer.acquireBusy();
  markTaken = true;
  EXPECT_TRUE(tickDone.load());
  tick.join();

  // A tick that starts while the mark is held sees it; the tick's own
  // thread may take the mark without waiting for itself.
  {
    const HousekeepingTimer::TickHold hold(timer);
    EXPECT_EQ(timer.tag(), 1);
    timer.acquireBusy();
    timer.releaseBusy();
  }
  timer.releaseBusy();
}

// A tick that fails is reported and housekeeping goes on: the timer is on
// again afterwards and later ticks run.
class FailingTickTest : public ContainerFixture {};

TEST_F(FailingTickTest, AFailedTickKeepsTheTimerRunning) {
  start();
  ASSERT_EQ(server->startupError(), "");
  auto client = connect("L" + admin(), adminPass());
  execute(folder.servlogDb(), "UPDATE SESSIONS SET CANCEL = 'Y'");
  auto gfix = [&](const char* what) {
    const ChildResult result = runChild({"gfix", what, folder.servlogDb().string()});
    ASSERT_EQ(result.exitCode, 0) << result.output;
  };
  const ChildResult shut = runChild({"gfix", "-shut", "full", "-force", "0", folder.servlogDb().string()});
  ASSERT_EQ(shut.exitCode, 0) << shut.output;
  server->Timer1Timer();  // cannot reach the log
  EXPECT_TRUE(server->Timer1.enabled());
  EXPECT_EQ(server->sessions().count(), 1u);

  gfix("-online");
  server->Timer1.setInterval(10ms);  // the timer's own thread takes over
  ASSERT_TRUE(eventually([&] { return server->sessions().count() == 0; }));
  EXPECT_EQ(text(logRows()[0][5]), "cancelled");
}

}  // namespace
}  // namespace ostrel::test
