#pragma once
// The memory the server holds for its clients, bounded as a whole: the
// frames it inflates, the arguments it decodes, the replies it packs and
// sends, the rows datasets keep, the deltas it decodes and the batches of
// a fetch. Each holder takes what it is about to hold from one process-wide
// budget through a MemoryReservation, which gives it back when released or
// destroyed; a holder that cannot get room within the budget's wait limit
// is refused (MemoryBudgetSpent) instead of taking the memory anyway.
//
// The figures are the bytes the holders say they hold; what the allocator
// and the rest of the process spend beside them is not counted, so the
// limit is set below the memory the machine has (see PhysicalMemory.h).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <stdexcept>

namespace ostrel::memory {

// Room could not be found within the budget in time; what() says so in
// words for the client.
class MemoryBudgetSpent : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class MemoryBudget {
 public:
  static constexpr std::size_t kDefaultLimit = std::size_t{1} << 30;
  static constexpr std::chrono::milliseconds kDefaultWaitLimit{5000};

  explicit MemoryBudget(std::size_t limit = kDefaultLimit) : limit_(limit) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // The budget of the server process; its limit starts fitted to the
  // machine (defaultClientMemoryBudget()).
  static MemoryBudget& process();

  std::size_t limit() const;
  void setLimit(std::size_t bytes);
  // How long a holder waits for room before it is refused.
  std::chrono::milliseconds waitLimit() const;
  void setWaitLimit(std::chrono::milliseconds wait);
  std::size_t used() const;
  // The most that was in use at once since the last resetPeak().
  std::size_t peak() const;
  void resetPeak();

  // Takes `bytes` when they fit now; false (taking nothing) when not.
  bool tryTake(std::size_t bytes);
  using Clock = std::chrono::steady_clock;
  // Takes `bytes`, waiting up to waitLimit() (or until `until`, when
  // given) for others to give room back; throws MemoryBudgetSpent when
  // none came. A request larger than the whole limit is refused at once.
  void take(std::size_t bytes);
  void take(std::size_t bytes, Clock::time_point until);
  void give(std::size_t bytes);

  // The refusal's text for a request of `bytes`.
  std::string spentText(std::size_t bytes) const;

 private:
  bool fits(std::size_t bytes) const { return bytes <= limit_ && used_ <= limit_ - bytes; }

  mutable std::mutex mutex_;
  std::condition_variable roomGiven_;
  std::size_t limit_;
  std::chrono::milliseconds waitLimit_ = kDefaultWaitLimit;
  std::size_t used_ = 0;
  std::size_t peak_ = 0;
};

// Bytes held from a budget; given back when released or destroyed. A
// large hold that ends hands the freed memory back to the system as well,
// not only to the allocator, so that a server whose sessions are gone does
// not stay large.
class MemoryReservation {
 public:
  // Holds of at least this size give memory back to the system at their end.
  static constexpr std::size_t kTrimAfterBytes = 16u << 20;

  explicit MemoryReservation(MemoryBudget& budget = MemoryBudget::process()) : budget_(&budget) {}
  MemoryReservation(MemoryReservation&& other) noexcept;
  MemoryReservation& operator=(MemoryReservation&& other) noexcept;
  ~MemoryReservation() { release(); }

  // Takes `bytes` more, waiting as MemoryBudget::take does; throws
  // MemoryBudgetSpent.
  void grow(std::size_t bytes);
  void grow(std::size_t bytes, MemoryBudget::Clock::time_point until);
  // Takes `bytes` more when they fit now; false (taking nothing) when not.
  bool tryGrow(std::size_t bytes);
  // Holds `bytes` in all: grows (waiting) or gives the difference back.
  void resize(std::size_t bytes);
  // Gives `bytes` of the hold back (all of it when it holds less).
  void shrink(std::size_t bytes);
  // Gives everything back; call once what was held is freed.
  void release();
  // Takes over what `other` holds (from the same budget).
  void absorb(MemoryReservation& other);

  std::size_t bytes() const { return bytes_; }
  MemoryBudget& budget() const { return *budget_; }

 private:
  MemoryBudget* budget_;
  std::size_t bytes_ = 0;
};

}  // namespace ostrel::memory
