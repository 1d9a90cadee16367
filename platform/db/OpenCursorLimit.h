#pragma once
// A bound on the result sets a group of datasets holds open at once.
//
// An open cursor keeps its transaction and, through its connection, a
// Firebird attachment (about 2 MB in SuperClassic, see AttachmentPool)
// until its rows are read through or it closes. A client that runs queries
// and never fetches them would otherwise make a server hold that much for
// every session it opens. A dataset given a limit (SqlDataSet::
// setCursorLimit) takes a place for each cursor it opens and gives it back
// when the cursor ends (read through, closed or failed); when every place
// is taken, opening one more fails with a DbError that says why, and the
// cursors already open are not touched.

#include <atomic>
#include <cstddef>

namespace ostrel::db {

class OpenCursorLimit {
 public:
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
