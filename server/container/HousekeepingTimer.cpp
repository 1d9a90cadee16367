/*
 * Runs a thread that waits on a condition variable and calls the handler once per interval while
 * enabled. A generation counter restarts a pending wait after enable() or setInterval(). The busy
 * mark pairs the tag counter with tickGate_: a tick holds the gate exclusively through TickHold,
 * and acquireBusy raises the tag and then briefly takes the gate shared to wait out a running
 * tick.
 */
#include "server/container/HousekeepingTimer.h"

namespace ostrel::container {

HousekeepingTimer::HousekeepingTimer(std::chrono::milliseconds interval)
    : interval_(interval), thread_([this] { run(); }) {}

HousekeepingTimer::~HousekeepingTimer() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void HousekeepingTimer::setOnTimer(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

void HousekeepingTimer::enable() {
  {
    std::lock_guard lock(mutex_);
    // exchange returns the previous value, so only a real off-to-on switch bumps the generation.
    if (enabled_.exchange(true)) return;  // already on: the running wait goes on
    ++generation_;
  }
  wake_.notify_all();
}

void HousekeepingTimer::disable() {
  enabled_.store(false);
  wake_.notify_all();
}

std::chrono::milliseconds HousekeepingTimer::interval() const {
  std::lock_guard lock(mutex_);
  return interval_;
}

void HousekeepingTimer::setInterval(std::chrono::milliseconds interval) {
  {
    std::lock_guard lock(mutex_);
    interval_ = interval;
    ++generation_;
  }
  wake_.notify_all();
}

// Waits one interval at a time while enabled; an enable() or a new interval
// starts the wait afresh, as a timer that is switched on again would.
void HousekeepingTimer::run() {
  std::unique_lock lock(mutex_);
  while (!stop_) {
    if (!enabled_.load()) {
      wake_.wait(lock, [this] { return stop_ || enabled_.load(); });
      continue;
    }
    const std::uint64_t generation = generation_;
    const auto due = std::chrono::steady_clock::now() + interval_;
    // The call returns true when woken for a reason and false on timeout. For example, a
    // setInterval at 10 s into a 30 s wait restarts it at the new interval.
    const bool interrupted = wake_.wait_until(lock, due, [&] {
      return stop_ || !enabled_.load() || generation_ != generation;
    });
    if (interrupted) continue;
    // The handler is copied and the mutex released, so the handler can call enable, disable or
    // setInterval without deadlocking.
    Handler handler = handler_;
    lock.unlock();
    if (handler) handler();
    ticks_.fetch_add(1);
    lock.lock();
  }
}

void HousekeepingTimer::acquireBusy() {
  // The tag is raised before waiting, so a tick that takes the gate afterwards already sees it
  // nonzero and skips its work.
  tag_.fetch_add(1);
  if (tickThread_.load() == std::this_thread::get_id()) return;
  std::shared_lock waitForTheTick(tickGate_);
}

HousekeepingTimer::TickHold::TickHold(HousekeepingTimer& timer) : timer_(timer) {
  timer_.tickGate_.lock();
  timer_.tickThread_.store(std::this_thread::get_id());
}

HousekeepingTimer::TickHold::~TickHold() {
  timer_.tickThread_.store(std::thread::id{});
  timer_.tickGate_.unlock();
}

}  // namespace ostrel::container
