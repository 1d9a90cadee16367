#pragma once
// Measures how soon the server closes a session that the monitor marked
// for closing while the churn runs: an idle session logs in, its SESSIONS
// row is marked CANCEL = 'Y' at `markAt`, and the time until its row is in
// LOG with the note "cancelled" is taken. Closing marked sessions is the
// housekeeping tick's work, so this shows whether ticks still run, and how
// often, while sessions come and go.

#include <chrono>
#include <string>
#include <thread>

#include "bench/churn/SessionLogReader.h"
#include "platform/rpc/Client.h"

namespace ostrel::bench {

class CancelProbe {
 public:
  // Starts a thread that does the above, giving up `guard` after the mark.
  CancelProbe(rpc::ClientOptions login, const SessionLogReader& log, std::chrono::steady_clock::time_point markAt,
              std::chrono::seconds guard);
  ~CancelProbe();
  CancelProbe(const CancelProbe&) = delete;
  CancelProbe& operator=(const CancelProbe&) = delete;

  // Waits for the thread. Seconds from the mark to the LOG row, or -1 when
  // it did not come within the guard time (`problem` says more).
  double finish();
  const std::string& sessionId() const { return sessionId_; }
  const std::string& problem() const { return problem_; }

 private:
  void run(rpc::ClientOptions login, std::chrono::steady_clock::time_point markAt, std::chrono::seconds guard);

  const SessionLogReader& log_;
  std::string sessionId_;
  std::string problem_;
  double seconds_ = -1;
  std::thread thread_;
};

}  // namespace ostrel::bench
