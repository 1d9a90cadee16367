#pragma once
// A bound on the result sets the process holds open at once.
//
// An open cursor keeps its transaction and, through its connection, a
// Firebird attachment (about 2 MB in SuperClassic, see AttachmentPool)
// until its rows are read through or it closes. A client that runs queries
// and never fetches them would otherwise make the server hold that much
// for every session it opens. Each cursor takes a place here when it opens
// and gives it back when it ends (read through, closed or failed); when
// every place is taken, opening one more fails with a DbError that says
// why, and the cursors already open are not touched.

#include <atomic>
#include <cstddef>

namespace ostrel::db {

class OpenCursorLimit {
 public:
  // The places of the process: 256 open cursors hold about 0.5 GB at most,
  // far more than the queries a library's clients leave unfetched at once.
  static constexpr std::size_t kProcessLimit = 256;
  // The process's limit, with kProcessLimit places; every Cursor uses it.
  static OpenCursorLimit& instance();

  explicit OpenCursorLimit(std::size_t limit) : limit_(limit) {}
  OpenCursorLimit(const OpenCursorLimit&) = delete;
  OpenCursorLimit& operator=(const OpenCursorLimit&) = delete;

  // Takes a place; throws DbError when none is free.
  void acquire();
  // Gives a place back.
  void release() noexcept;

  std::size_t inUse() const { return inUse_.load(std::memory_order_relaxed); }
  std::size_t limit() const { return limit_; }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> inUse_{0};
};

}  // namespace ostrel::db
