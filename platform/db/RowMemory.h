#pragma once
// Memory that datasets keep rows in beyond one call (a ClientDataSet's
// rows, held until it closes). Each hold is bounded by its caller (see
// DataSetProvider::maxInMemoryBytes) and all holds of the process together
// by one budget, so that sessions that each keep a large result cannot
// together take more than the server can hold. A budget may be a share of
// a wider one (the rows of one account's sessions within those of the
// process): bytes are then taken from both, or from neither, so that one
// account cannot take all the room every other account needs. What the
// widest budget holds counts in the server's memory budget for its clients
// (MemoryBudget) as well. A large hold that ends gives its memory back to
// the system, not only to the allocator.

#include <atomic>
#include <cstddef>
#include <string>

namespace ostrel::db {

class RowMemoryBudget {
 public:
  static constexpr std::size_t kDefaultLimit = std::size_t{1} << 30;

  explicit RowMemoryBudget(std::size_t limit = kDefaultLimit) : limit_(limit) {}
  // A share of `wider` (which must outlive it): its limit is always
  // wider.limit() / divisor, whatever wider's limit is set to.
  RowMemoryBudget(RowMemoryBudget& wider, std::size_t divisor);
  // The budget of the process's datasets.
  static RowMemoryBudget& process();

  std::size_t limit() const;
  // Of a budget that is no share.
  void setLimit(std::size_t bytes) { limit_ = bytes; }
  std::size_t used() const { return used_.load(); }

  // Takes `bytes` here and in the wider budget when they fit within both
  // limits; false (taking nothing) when they do not.
  bool take(std::size_t bytes);
  void give(std::size_t bytes);

 private:
  bool takeOwn(std::size_t bytes);

  std::atomic<std::size_t> limit_;
  std::atomic<std::size_t> used_{0};
  RowMemoryBudget* const wider_ = nullptr;
  const std::size_t divisor_ = 1;
};

// Bytes taken from a budget, given back when released or destroyed.
class RowMemoryHold {
 public:
  // Holds of at least this size give memory back to the system at their end.
  static constexpr std::size_t kTrimAfterBytes = 16u << 20;

  explicit RowMemoryHold(RowMemoryBudget& budget = RowMemoryBudget::process()) : budget_(&budget) {}
  RowMemoryHold(RowMemoryHold&& other) noexcept;
  RowMemoryHold& operator=(RowMemoryHold&& other) noexcept;
  ~RowMemoryHold() { release(); }

  // Takes `bytes` more; false (taking nothing) when the budget is spent.
  bool grow(std::size_t bytes);
  const RowMemoryBudget& budget() const { return *budget_; }
  // Gives everything back; call once what was held is freed.
  void release();
  std::size_t bytes() const { return bytes_; }

 private:
  RowMemoryBudget* budget_;
  std::size_t bytes_ = 0;
};

}  // namespace ostrel::db
