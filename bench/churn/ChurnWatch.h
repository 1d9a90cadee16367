#pragma once
// Watches the server while the churn runs, every `period` on a thread of
// its own: its peak threads, descriptors and memory (/proc), and every
// session id that appears in SESSIONS, with the most rows seen at once.

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "bench/common/ServiceProcess.h"
#include "bench/churn/SessionLogReader.h"

namespace ostrel::bench {

class ChurnWatch {
 public:
  ChurnWatch(const ServiceProcess& server, const SessionLogReader& log, std::chrono::milliseconds period);
  ~ChurnWatch();
  ChurnWatch(const ChurnWatch&) = delete;
  ChurnWatch& operator=(const ChurnWatch&) = delete;

  // Stops watching; the figures below are final afterwards.
  void stop();

  ProcessFigures peak() const;
  std::set<std::string> seenInSessions() const;
  std::size_t mostOpenSessions() const;
  int failedReads() const;

 private:
  void run();

  const ServiceProcess& server_;
  const SessionLogReader& log_;
  std::chrono::milliseconds period_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;  // guards the figures below
  ProcessFigures peak_;
  std::set<std::string> seen_;
  std::size_t mostOpen_ = 0;
  int failedReads_ = 0;
  std::thread thread_;
};

}  // namespace ostrel::bench
