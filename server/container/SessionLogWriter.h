#pragma once
// Writes the session log's rows for many connection threads at once over
// one attachment that stays open, so that a login does not pay for an
// attach, a forced-write commit and a detach of its own.
//
// Each caller hands in a unit (one or more statements that belong
// together, such as moving a session's row into LOG) and waits until it is
// committed. A writer thread takes every unit that is waiting, runs them in
// one transaction and commits once: concurrent logins and logouts share a
// commit. When that transaction fails, the units are run again one by one,
// each in its own transaction, so a failing unit fails alone and its
// caller gets its error.
//
// The connection loads its connection file whenever it connects; the
// writer connects again when that file changes, so a session log moved by
// its connection file is followed without a restart.

#include <condition_variable>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/db/SqlConnection.h"

namespace ostrel::container {

class SessionLogWriter {
 public:
  using Unit = std::vector<db::SqlConnection::BoundStatement>;

  // `connection` is used only by the writer thread from now on;
  // `connectionFile` tells which file's changes mean connecting again.
  SessionLogWriter(db::SqlConnection& connection, std::function<std::string()> connectionFile);
  // Finishes the units handed in, then stops the thread and detaches.
  ~SessionLogWriter();
  SessionLogWriter(const SessionLogWriter&) = delete;
  SessionLogWriter& operator=(const SessionLogWriter&) = delete;

  // Runs `unit` and returns once it is committed; throws its error.
  void write(Unit unit);

  // Units committed so far and commits made (for measurements).
  std::uint64_t units() const;
  std::uint64_t commits() const;

 private:
  struct Pending {
    Unit unit;
    std::promise<void> done;
  };

  void run();
  void writeBatch(std::vector<Pending>& batch);
  void followConnectionFile();

  db::SqlConnection& connection_;
  const std::function<std::string()> connectionFile_;
  std::string loadedFileStamp_;

  mutable std::mutex mutex_;  // guards the fields below
  std::condition_variable wake_;
  std::deque<Pending> pending_;
  bool stopping_ = false;
  std::uint64_t units_ = 0;
  std::uint64_t commits_ = 0;

  std::thread thread_;
};

}  // namespace ostrel::container
