/*
 * Runs every session-log write on one background thread. write queues a unit and blocks until run
 * takes it, together with everything else queued. writeBatch then executes the batch as one
 * commit; when that fails, it runs each unit on its own, so only the callers whose unit fails get
 * the error. Before each batch the connection file is read again, and the connection is closed
 * when the file's content changed. The destructor lets the thread empty the queue before it closes
 * the connection.
 */
#include "server/container/SessionLogWriter.h"

#include <fstream>
#include <sstream>
#include <system_error>

namespace ostrel::container {

namespace {

// What identifies a version of the connection file: its content (a small
// file), or nothing when it cannot be read.
std::string fileStamp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // An unreadable file gives an empty stamp, so a file going from readable to unreadable counts as
  // a change and closes the connection.
  if (!in) return {};
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

}  // namespace

SessionLogWriter::SessionLogWriter(db::SqlConnection& connection, std::function<std::string()> connectionFile)
    : connection_(connection), connectionFile_(std::move(connectionFile)), thread_([this] { run(); }) {}

SessionLogWriter::~SessionLogWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
  connection_.close();
}

void SessionLogWriter::write(Unit unit) {
  std::future<void> done;
  {
    std::lock_guard lock(mutex_);
    // Once the destructor has marked stopping, new writes are refused rather than queued for a
    // thread that is about to exit.
    if (stopping_) throw std::runtime_error("The session log is closing.");
    pending_.push_back(Pending{std::move(unit), {}});
    done = pending_.back().done.get_future();
  }
  wake_.notify_one();
  // Rethrows the exception that writeBatch stored for this caller's unit.
  done.get();
}

std::uint64_t SessionLogWriter::units() const {
  std::lock_guard lock(mutex_);
  return units_;
}

std::uint64_t SessionLogWriter::commits() const {
  std::lock_guard lock(mutex_);
  return commits_;
}

void SessionLogWriter::run() {
  for (;;) {
    std::vector<Pending> batch;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
      if (pending_.empty()) return;  // stopping, nothing left
      batch.reserve(pending_.size());
      while (!pending_.empty()) {
        batch.push_back(std::move(pending_.front()));
        pending_.pop_front();
      }
    }
    writeBatch(batch);
  }
}

void SessionLogWriter::followConnectionFile() {
  std::string stamp = fileStamp(connectionFile_());
  if (stamp != loadedFileStamp_) {
    connection_.close();  // the next statement connects and loads the file
    loadedFileStamp_ = std::move(stamp);
  }
}

void SessionLogWriter::writeBatch(std::vector<Pending>& batch) {
  std::uint64_t commits = 0;
  try {
    followConnectionFile();
    if (batch.size() == 1) {
      connection_.executeAll(batch.front().unit);
      batch.front().done.set_value();
      commits = 1;
    } else {
      Unit all;
      for (const Pending& p : batch) all.insert(all.end(), p.unit.begin(), p.unit.end());
      connection_.executeAll(all);
      for (Pending& p : batch) p.done.set_value();
      commits = 1;
    }
  } catch (const std::exception&) {
    if (batch.size() == 1) {
      batch.front().done.set_exception(std::current_exception());
    } else {
      // One unit spoilt the shared transaction: each on its own now.
      for (Pending& p : batch) {
        try {
          connection_.executeAll(p.unit);
          p.done.set_value();
          // Counts only the units that succeed alone: for example, three units of which one fails
          // add three to units_ and two to commits_.
          ++commits;
        } catch (const std::exception&) {
          p.done.set_exception(std::current_exception());
        }
      }
    }
  }
  std::lock_guard lock(mutex_);
  units_ += batch.size();
  commits_ += commits;
}

}  // namespace ostrel::container
