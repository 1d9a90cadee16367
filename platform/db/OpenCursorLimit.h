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
//
// A limit may be a share of a wider one (the queries of one client within
// those of the whole server): a place is then taken in both, or in
// neither, so that one group cannot take every place of the wider one.

#include <atomic>
#include <cstddef>
#include <string>

namespace ostrel::db {

class OpenCursorLimit {
 public:
  // `holder` names who holds the places in the refusal ("The server",
  // "This address"); `wider`, if given, must outlive this limit.
  explicit OpenCursorLimit(std::size_t limit, std::string holder = "The server",
                           OpenCursorLimit* wider = nullptr)
      : limit_(limit), holder_(std::move(holder)), wider_(wider) {}
  OpenCursorLimit(const OpenCursorLimit&) = delete;
  OpenCursorLimit& operator=(const OpenCursorLimit&) = delete;

  // Takes a place here and in the wider limit; throws DbError, holding
  // neither, when either has none free.
  void acquire();
  // Gives both places back.
  void release() noexcept;

  std::size_t inUse() const { return inUse_.load(std::memory_order_relaxed); }
  std::size_t limit() const { return limit_; }

 private:
  void acquireOwn();

  const std::size_t limit_;
  const std::string holder_;
  OpenCursorLimit* const wider_;
  std::atomic<std::size_t> inUse_{0};
};

}  // namespace ostrel::db
