#include "platform/db/OpenCursorLimit.h"

#include <algorithm>

#include "platform/db/DbError.h"

namespace ostrel::db {

namespace {
// How often a place is tried again after the onFull handler freed one
// (another session may take it first).
constexpr int kRetriesAfterFreeing = 3;
}  // namespace

OpenCursorLimit::OpenCursorLimit(std::size_t limit, std::string holder, OpenCursorLimit* wider)
    : OpenCursorLimit(limit, std::move(holder),
                      wider != nullptr ? std::vector<OpenCursorLimit*>{wider} : std::vector<OpenCursorLimit*>{}) {}

OpenCursorLimit::OpenCursorLimit(std::size_t limit, std::string holder, std::vector<OpenCursorLimit*> wider)
    : limit_(limit), holder_(std::move(holder)), wider_(std::move(wider)) {}

void OpenCursorLimit::refuse() const {
  throw DbError(holder_ + " holds too many open queries (" + std::to_string(limit_) +
                " at most): fetch or close a query before opening another.");
}

const OpenCursorLimit* OpenCursorLimit::tryAcquire() noexcept {
  std::size_t taken = inUse_.load(std::memory_order_relaxed);
  do {
    if (taken >= limit_) return this;
  } while (!inUse_.compare_exchange_weak(taken, taken + 1, std::memory_order_relaxed));
  for (std::size_t i = 0; i < wider_.size(); ++i) {
    if (const OpenCursorLimit* full = wider_[i]->tryAcquire()) {
      for (std::size_t j = 0; j < i; ++j) wider_[j]->release();
      inUse_.fetch_sub(1, std::memory_order_relaxed);
      return full;
    }
  }
  return nullptr;
}

void OpenCursorLimit::acquire() {
  for (int retry = 0;; ++retry) {
    const OpenCursorLimit* full = tryAcquire();
    if (full == nullptr) return;
    if (retry >= kRetriesAfterFreeing || !onFull_ || !onFull_(*full)) full->refuse();
  }
}

void OpenCursorLimit::release() noexcept {
  inUse_.fetch_sub(1, std::memory_order_relaxed);
  for (OpenCursorLimit* w : wider_) w->release();
}

bool OpenCursorLimit::countsIn(const OpenCursorLimit& other) const {
  if (&other == this) return true;
  return std::any_of(wider_.begin(), wider_.end(), [&](const OpenCursorLimit* w) { return w->countsIn(other); });
}

}  // namespace ostrel::db
