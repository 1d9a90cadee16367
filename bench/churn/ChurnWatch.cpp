/*
 * Samples the server process and the session table on a background thread until stop(), and keeps
 * running maxima plus the set of every session id seen. The constructor starts the thread, which
 * loops in run(). Each pass reads process figures and open sessions outside the lock, then folds
 * them into the figures under mutex_, which the four getters read. stop(), which the destructor
 * also calls, sets the atomic flag and joins.
 */
#include "bench/churn/ChurnWatch.h"

#include <algorithm>

namespace ostrel::bench {

ChurnWatch::ChurnWatch(const ServiceProcess& server, const SessionLogReader& log, std::chrono::milliseconds period)
    : server_(server), log_(log), period_(period), thread_([this] { run(); }) {}

ChurnWatch::~ChurnWatch() { stop(); }

void ChurnWatch::stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void ChurnWatch::run() {
  while (!stop_) {
    const ProcessFigures now = server_.figures();
    std::vector<std::string> open;
    bool read = true;
    try {
      open = log_.openSessions();
    } catch (const std::exception&) {
      // A failed read only adds to failedReads_; seen_ and mostOpen_ keep their earlier values.
      read = false;
    }
    {
      std::lock_guard lock(mutex_);
      peak_.threads = std::max(peak_.threads, now.threads);
      peak_.descriptors = std::max(peak_.descriptors, now.descriptors);
      peak_.rssKb = std::max(peak_.rssKb, now.rssKb);
      if (read) {
        seen_.insert(open.begin(), open.end());
        mostOpen_ = std::max(mostOpen_, open.size());
      } else {
        ++failedReads_;
      }
    }
    // The flag is checked only between sleeps, so stop() can wait up to one period before the join
    // returns.
    std::this_thread::sleep_for(period_);
  }
}

ProcessFigures ChurnWatch::peak() const {
  std::lock_guard lock(mutex_);
  return peak_;
}

std::set<std::string> ChurnWatch::seenInSessions() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

std::size_t ChurnWatch::mostOpenSessions() const {
  std::lock_guard lock(mutex_);
  return mostOpen_;
}

int ChurnWatch::failedReads() const {
  std::lock_guard lock(mutex_);
  return failedReads_;
}

}  // namespace ostrel::bench
