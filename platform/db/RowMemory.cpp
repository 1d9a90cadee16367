#include "platform/db/RowMemory.h"

#include <malloc.h>

#include <utility>

#include "platform/memory/MemoryBudget.h"

namespace ostrel::db {

RowMemoryBudget& RowMemoryBudget::process() {
  static RowMemoryBudget budget;
  return budget;
}

RowMemoryBudget::RowMemoryBudget(RowMemoryBudget& wider, std::size_t divisor)
    : limit_(0), wider_(&wider), divisor_(divisor == 0 ? 1 : divisor) {}

std::size_t RowMemoryBudget::limit() const { return wider_ != nullptr ? wider_->limit() / divisor_ : limit_.load(); }

bool RowMemoryBudget::takeOwn(std::size_t bytes) {
  const std::size_t most = limit();
  std::size_t used = used_.load();
  do {
    if (bytes > most || used > most - bytes) return false;
  } while (!used_.compare_exchange_weak(used, used + bytes));
  // Kept rows are also part of what the server holds for all its clients;
  // the widest budget counts them there, once.
  if (wider_ == nullptr && !memory::MemoryBudget::process().tryTake(bytes)) {
    used_ -= bytes;
    return false;
  }
  return true;
}

bool RowMemoryBudget::take(std::size_t bytes) {
  if (!takeOwn(bytes)) return false;
  if (wider_ != nullptr && !wider_->take(bytes)) {
    used_ -= bytes;
    return false;
  }
  return true;
}

void RowMemoryBudget::give(std::size_t bytes) {
  used_ -= bytes;
  if (wider_ != nullptr)
    wider_->give(bytes);
  else
    memory::MemoryBudget::process().give(bytes);
}

RowMemoryHold::RowMemoryHold(RowMemoryHold&& other) noexcept
    : budget_(other.budget_), bytes_(std::exchange(other.bytes_, 0)) {}

RowMemoryHold& RowMemoryHold::operator=(RowMemoryHold&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = other.budget_;
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

bool RowMemoryHold::grow(std::size_t bytes) {
  if (!budget_->take(bytes)) return false;
  bytes_ += bytes;
  return true;
}

void RowMemoryHold::release() {
  if (bytes_ == 0) return;
  const std::size_t bytes = std::exchange(bytes_, 0);
  budget_->give(bytes);
  // Freed rows of a large result would otherwise stay with the allocator
  // (the server keeps freed memory for reuse), long after the session that
  // held them is gone.
  if (bytes >= kTrimAfterBytes) ::malloc_trim(0);
}

}  // namespace ostrel::db
