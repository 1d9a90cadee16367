#pragma once
// A time limit on whatever runs on a Firebird attachment.
//
// Firebird 3 has no statement timeout, so a statement that waits or loops
// without end (a trigger of the database's owner, say) would hold the
// thread that runs it for ever. A watched attachment is cancelled
// (fb_cancel_raise, as fb_cancel_operation does) once its limit has passed,
// and again every second while it stays watched, so the statement running
// then ends with Firebird's "operation was cancelled" error. Cancelling an
// attachment on which nothing runs does nothing.
//
// One thread serves every watch of the process; it starts with the first.

#include <firebird/Interface.h>

#include <chrono>
#include <cstdint>

namespace ostrel::db {

class AttachmentWatch {
 public:
  using Clock = std::chrono::steady_clock;

  static AttachmentWatch& instance();

  // Watches `attachment` (which must stay valid until unwatch) from now on;
  // it is cancelled from `deadline` on. Returns the watch's id.
  std::uint64_t watch(Firebird::IAttachment* attachment, Clock::time_point deadline);
  // Ends the watch `id`. Once this returns, the watch thread no longer
  // touches its attachment. True when its limit had passed.
  bool unwatch(std::uint64_t id);

 private:
  AttachmentWatch();
  void run();
  struct State;
  State* state_;
};

}  // namespace ostrel::db
