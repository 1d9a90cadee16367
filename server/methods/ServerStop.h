#pragma once
// The server's stop, as the waits of its session threads see it: a wait
// for a backup's result log or for the busy flag sleeps on this signal, so
// that a stopping server is never held up by a session that waits.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace ostrel::methods {

class ServerStop {
 public:
  // Ends every wait, now and later.
  void request() {
    {
      const std::lock_guard lock(mutex_);
      requested_ = true;
    }
    wake_.notify_all();
  }
  bool requested() const {
    const std::lock_guard lock(mutex_);
    return requested_;
  }
  // Sleeps `period`, or less when the stop comes first; true when the
  // server stops.
  bool sleepFor(std::chrono::milliseconds period) const {
    std::unique_lock lock(mutex_);
    return wake_.wait_for(lock, period, [this] { return requested_; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable wake_;
  bool requested_ = false;
};

}  // namespace ostrel::methods
