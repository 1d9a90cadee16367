#include "platform/db/OpenCursorLimit.h"

#include "platform/db/DbError.h"

namespace ostrel::db {

void OpenCursorLimit::acquireOwn() {
  std::size_t taken = inUse_.load(std::memory_order_relaxed);
  do {
    if (taken >= limit_) {
      throw DbError(holder_ + " holds too many open queries (" + std::to_string(limit_) +
                    " at most): fetch or close a query before opening another.");
    }
  } while (!inUse_.compare_exchange_weak(taken, taken + 1, std::memory_order_relaxed));
}

void OpenCursorLimit::acquire() {
  acquireOwn();
  if (wider_ == nullptr) return;
  try {
    wider_->acquire();
  } catch (...) {
    inUse_.fetch_sub(1, std::memory_order_relaxed);
    throw;
  }
}

void OpenCursorLimit::release() noexcept {
  inUse_.fetch_sub(1, std::memory_order_relaxed);
  if (wider_ != nullptr) wider_->release();
}

}  // namespace ostrel::db
