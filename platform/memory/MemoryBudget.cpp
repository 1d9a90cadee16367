#include "platform/memory/MemoryBudget.h"

#include <malloc.h>

#include <algorithm>
#include <string>
#include <utility>

#include "platform/memory/PhysicalMemory.h"

namespace ostrel::memory {

namespace {

std::string mib(std::size_t bytes) { return std::to_string((bytes + (1u << 20) - 1) >> 20); }

// What the allocator keeps of freed memory goes back to the system. glibc
// keeps the free top of its heaps up to the trim threshold, which a server
// sets high so that repeated large fetches do not fault their pages in anew;
// after a large hold ends that would leave hundreds of MB resident.
void giveFreedMemoryBack() { ::malloc_trim(0); }

}  // namespace

MemoryBudget& MemoryBudget::process() {
  static MemoryBudget budget(defaultClientMemoryBudget());
  return budget;
}

std::size_t MemoryBudget::limit() const {
  std::lock_guard lock(mutex_);
  return limit_;
}

void MemoryBudget::setLimit(std::size_t bytes) {
  {
    std::lock_guard lock(mutex_);
    limit_ = bytes;
  }
  roomGiven_.notify_all();
}

std::chrono::milliseconds MemoryBudget::waitLimit() const {
  std::lock_guard lock(mutex_);
  return waitLimit_;
}

void MemoryBudget::setWaitLimit(std::chrono::milliseconds wait) {
  std::lock_guard lock(mutex_);
  waitLimit_ = wait;
}

std::size_t MemoryBudget::used() const {
  std::lock_guard lock(mutex_);
  return used_;
}

std::size_t MemoryBudget::peak() const {
  std::lock_guard lock(mutex_);
  return peak_;
}

void MemoryBudget::resetPeak() {
  std::lock_guard lock(mutex_);
  peak_ = used_;
}

bool MemoryBudget::tryTake(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  if (!fits(bytes)) return false;
  used_ += bytes;
  peak_ = std::max(peak_, used_);
  return true;
}

void MemoryBudget::take(std::size_t bytes) { take(bytes, Clock::now() + waitLimit()); }

void MemoryBudget::take(std::size_t bytes, Clock::time_point until) {
  std::unique_lock lock(mutex_);
  if (bytes <= limit_) roomGiven_.wait_until(lock, until, [&] { return fits(bytes); });
  if (!fits(bytes)) {
    lock.unlock();
    throw MemoryBudgetSpent(spentText(bytes));
  }
  used_ += bytes;
  peak_ = std::max(peak_, used_);
}

void MemoryBudget::give(std::size_t bytes) {
  {
    std::lock_guard lock(mutex_);
    used_ -= std::min(used_, bytes);
  }
  roomGiven_.notify_all();
}

std::string MemoryBudget::spentText(std::size_t bytes) const {
  std::size_t limit, used;
  {
    std::lock_guard lock(mutex_);
    limit = limit_;
    used = used_;
  }
  if (bytes > limit)
    return "The request needs " + mib(bytes) + " MB of the server's memory, more than the " + mib(limit) +
           " MB it holds for all clients together.";
  return "The server's memory for clients is in use (" + std::to_string(used >> 20) + " of " + mib(limit) +
         " MB): the request, which needs " + mib(bytes) + " MB, was refused. Try again shortly.";
}

MemoryReservation::MemoryReservation(MemoryReservation&& other) noexcept
    : budget_(other.budget_), bytes_(std::exchange(other.bytes_, 0)) {}

MemoryReservation& MemoryReservation::operator=(MemoryReservation&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = other.budget_;
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

void MemoryReservation::grow(std::size_t bytes) {
  if (bytes == 0) return;
  budget_->take(bytes);
  bytes_ += bytes;
}

void MemoryReservation::grow(std::size_t bytes, MemoryBudget::Clock::time_point until) {
  if (bytes == 0) return;
  budget_->take(bytes, until);
  bytes_ += bytes;
}

bool MemoryReservation::tryGrow(std::size_t bytes) {
  if (bytes == 0) return true;
  if (!budget_->tryTake(bytes)) return false;
  bytes_ += bytes;
  return true;
}

void MemoryReservation::resize(std::size_t bytes) {
  if (bytes > bytes_) {
    grow(bytes - bytes_);
  } else {
    shrink(bytes_ - bytes);
  }
}

void MemoryReservation::shrink(std::size_t bytes) {
  bytes = std::min(bytes, bytes_);
  if (bytes == 0) return;
  bytes_ -= bytes;
  budget_->give(bytes);
  if (bytes >= kTrimAfterBytes) giveFreedMemoryBack();
}

void MemoryReservation::release() { shrink(bytes_); }

void MemoryReservation::absorb(MemoryReservation& other) {
  bytes_ += std::exchange(other.bytes_, 0);
}

}  // namespace ostrel::memory
