/*
 * Runs one background thread that cancels watched Firebird attachments once their deadline passes
 * and again every second until they are unwatched. watch and unwatch edit a map of ids to
 * attachments under a mutex and wake the thread through a condition variable; the thread sleeps
 * until the earliest pending cancel.
 */
#include "platform/db/AttachmentWatch.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "platform/db/FirebirdClient.h"

namespace ostrel::db {

namespace {

constexpr auto kCancelAgain = std::chrono::seconds(1);

struct Watched {
  Firebird::IAttachment* attachment;
  AttachmentWatch::Clock::time_point next;  // the next cancel
  // Set by the first cancel, so unwatch can report that the limit was reached.
  bool cancelled = false;
};

}  // namespace

struct AttachmentWatch::State {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::uint64_t, Watched> watched;
  std::uint64_t nextId = 1;
  std::thread thread;
};

AttachmentWatch& AttachmentWatch::instance() {
  // Never destroyed: the thread may be waiting when static objects go.
  static AttachmentWatch* watch = new AttachmentWatch;
  return *watch;
}

AttachmentWatch::AttachmentWatch() : state_(new State) {
  state_->thread = std::thread([this] { run(); });
  state_->thread.detach();
}

std::uint64_t AttachmentWatch::watch(Firebird::IAttachment* attachment, Clock::time_point deadline) {
  std::lock_guard lock(state_->mutex);
  const std::uint64_t id = state_->nextId++;
  // The notify lets the thread recompute its wake time, since the new deadline may come before the
  // one it is sleeping toward.
  state_->watched.emplace(id, Watched{attachment, deadline});
  state_->changed.notify_all();
  return id;
}

bool AttachmentWatch::unwatch(std::uint64_t id) {
  std::lock_guard lock(state_->mutex);
  const auto it = state_->watched.find(id);
  if (it == state_->watched.end()) return false;
  const bool cancelled = it->second.cancelled;
  state_->watched.erase(it);
  return cancelled;
}

void AttachmentWatch::run() {
  std::unique_lock lock(state_->mutex);
  for (;;) {
    // time_point::max marks that nothing is pending, so the thread then waits without a timeout
    // until a watch arrives.
    Clock::time_point wake = Clock::time_point::max();
    const Clock::time_point now = Clock::now();
    for (auto& [id, w] : state_->watched) {
      if (w.next <= now) {
        // Under the lock, so that unwatch() never returns while the
        // attachment is being cancelled. Errors ("nothing to cancel")
        // are of no interest.
        fb::Status status;
        try {
          w.attachment->cancelOperation(status.get(), fb_cancel_raise);
        } catch (const Firebird::FbException&) {
        }
        w.cancelled = true;
        // A deadline already past at watch time is cancelled on the next pass; after that each
        // cancel schedules the next one a second later.
        w.next = now + kCancelAgain;
      }
      if (w.next < wake) wake = w.next;
    }
    if (wake == Clock::time_point::max())
      state_->changed.wait(lock);
    else
      state_->changed.wait_until(lock, wake);
  }
}

}  // namespace ostrel::db
