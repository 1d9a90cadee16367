#pragma once
// Reports on stderr that something the server needs (the session log) has
// become unreachable and when it is back, without a line per failed use:
// a server that cannot write its log on every login and logout would
// otherwise fill its error output as fast as clients knock.
//
// The first failure after a success is written at once. Further failures
// are only counted, and written as one summary line at most once per
// `summaryInterval` while they go on. The first success after failures is
// written with the number of failures it ends. Safe to call from any
// thread.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace ostrel::container {

class OutageReport {
 public:
  using Clock = std::chrono::steady_clock;

  // `what` names the thing in the lines, as "the session log".
  explicit OutageReport(std::string what, Clock::duration summaryInterval = std::chrono::minutes(1));

  // A use failed with `error`.
  void failed(const std::string& error);
  // A use succeeded.
  void succeeded();

  // Whether the last use failed.
  bool down() const;

 private:
  const std::string what_;
  const Clock::duration summaryInterval_;

  mutable std::mutex mutex_;  // guards the fields below
  bool down_ = false;
  std::uint64_t failures_ = 0;         // since the last success
  std::uint64_t unreported_ = 0;       // failures since the last line
  Clock::time_point lastLine_{};
};

}  // namespace ostrel::container
