#pragma once
// The container's housekeeping timer: a thread of its own that calls the
// tick handler every `interval` while the timer is enabled.
//
// It keeps the semantics of a main-thread timer: enable() and disable()
// switch the ticks on and off (a tick already running finishes), and the
// busy mark (`Tag`) is a counter that the tick handler reads to skip its
// work while anyone holds it. Ticks never overlap one another.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <thread>

namespace ostrel::container {

class HousekeepingTimer {
 public:
  using Handler = std::function<void()>;

  explicit HousekeepingTimer(std::chrono::milliseconds interval = std::chrono::milliseconds{30000});
  // Stops the thread; waits for a running tick.
  ~HousekeepingTimer();
  HousekeepingTimer(const HousekeepingTimer&) = delete;
  HousekeepingTimer& operator=(const HousekeepingTimer&) = delete;

  // The handler called on every tick (OnTimer). Set it before enable().
  void setOnTimer(Handler handler);

  // Switches the ticks on; the first comes one interval later.
  void enable();
  void disable();
  bool enabled() const { return enabled_.load(); }

  std::chrono::milliseconds interval() const;
  void setInterval(std::chrono::milliseconds interval);

  // ---- Busy mark (the timer's Tag): zero means free ------------------------
  // Taking the mark also waits for a tick that is running to end, so once
  // acquireBusy() returns no tick's work runs until the mark is free again.
  // The tick's own thread (a tick that takes the mark for part of its work)
  // does not wait for itself.
  void acquireBusy();
  void releaseBusy() { tag_.fetch_sub(1); }
  std::intptr_t tag() const { return tag_.load(); }

  // Held by a tick while it works; the tick then tests the mark and skips
  // its work while the mark is held.
  class TickHold {
   public:
    explicit TickHold(HousekeepingTimer& timer);
    ~TickHold();
    TickHold(const TickHold&) = delete;
    TickHold& operator=(const TickHold&) = delete;

   private:
    HousekeepingTimer& timer_;
  };

  // Holds the busy mark for its lifetime.
  class BusyGuard {
   public:
    explicit BusyGuard(HousekeepingTimer& timer) : timer_(timer) { timer_.acquireBusy(); }
    ~BusyGuard() { timer_.releaseBusy(); }
    BusyGuard(const BusyGuard&) = delete;
    BusyGuard& operator=(const BusyGuard&) = delete;

   private:
    HousekeepingTimer& timer_;
  };

  // Number of ticks that have called the handler so far.
  std::uint64_t tickCount() const { return ticks_.load(); }

 private:
  void run();

  mutable std::mutex mutex_;  // guards interval_, handler_, stop_ and the wake-ups
  std::condition_variable wake_;
  std::chrono::milliseconds interval_;
  Handler handler_;
  bool stop_ = false;
  std::uint64_t generation_ = 0;  // bumped by enable() and setInterval(): restart the wait
  std::atomic<bool> enabled_{false};
  std::atomic<std::intptr_t> tag_{0};
  std::shared_mutex tickGate_;  // a tick holds it exclusively
  std::atomic<std::thread::id> tickThread_{};
  std::atomic<std::uint64_t> ticks_{0};
  std::thread thread_;
};

}  // namespace ostrel::container
