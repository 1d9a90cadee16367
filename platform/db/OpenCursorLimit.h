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
// A limit may be a share of wider ones (the queries of one session within
// those of its client address, of its account and of the whole server): a
// place is then taken in all of them, or in none, so that one group cannot
// take every place of a wider one. Before a place is refused, the limit's
// onFull handler may free one in the limit that is full (by closing
// another holder's idle cursor); the place is then tried again.

#include <atomic>
#include <cstddef>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace ostrel::db {

class OpenCursorLimit {
 public:
  static constexpr std::size_t kUnlimited = std::numeric_limits<std::size_t>::max();

  // `holder` names who holds the places in the refusal ("The server",
  // "This address"); the wider limits, if given, must outlive this limit.
  explicit OpenCursorLimit(std::size_t limit, std::string holder = "The server",
                           OpenCursorLimit* wider = nullptr);
  OpenCursorLimit(std::size_t limit, std::string holder, std::vector<OpenCursorLimit*> wider);
  OpenCursorLimit(const OpenCursorLimit&) = delete;
  OpenCursorLimit& operator=(const OpenCursorLimit&) = delete;

  // Called when a place cannot be taken because `full` (this limit or a
  // wider one) has none free; returns true when it freed one there. Set
  // before the first acquire().
  void setOnFull(std::function<bool(const OpenCursorLimit& full)> onFull) { onFull_ = std::move(onFull); }

  // Takes a place here and in the wider limits; throws DbError, holding
  // none, when one of them has none free.
  void acquire();
  // Gives the places back.
  void release() noexcept;

  std::size_t inUse() const { return inUse_.load(std::memory_order_relaxed); }
  std::size_t limit() const { return limit_; }
  // Whether `other` is this limit or one of the limits it is a share of.
  bool countsIn(const OpenCursorLimit& other) const;

 private:
  // Takes the places; null when it did, else the limit without a free
  // place (nothing is held then).
  const OpenCursorLimit* tryAcquire() noexcept;
  [[noreturn]] void refuse() const;

  const std::size_t limit_;
  const std::string holder_;
  const std::vector<OpenCursorLimit*> wider_;
  std::function<bool(const OpenCursorLimit& full)> onFull_;
  std::atomic<std::size_t> inUse_{0};
};

}  // namespace ostrel::db
