#include "server/container/OutageReport.h"

#include <iostream>

namespace ostrel::container {

OutageReport::OutageReport(std::string what, Clock::duration summaryInterval)
    : what_(std::move(what)), summaryInterval_(summaryInterval) {}

void OutageReport::failed(const std::string& error) {
  std::lock_guard lock(mutex_);
  ++failures_;
  const Clock::time_point now = Clock::now();
  if (!down_) {
    down_ = true;
    unreported_ = 0;
    lastLine_ = now;
    std::cerr << "ostrel: " << what_ << " cannot be used: " << error << std::endl;
    return;
  }
  ++unreported_;
  if (now - lastLine_ < summaryInterval_) return;
  std::cerr << "ostrel: " << what_ << " is still unreachable (" << unreported_
            << " more failures): " << error << std::endl;
  unreported_ = 0;
  lastLine_ = now;
}

void OutageReport::succeeded() {
  std::lock_guard lock(mutex_);
  if (!down_) return;
  std::cerr << "ostrel: " << what_ << " works again after " << failures_ << " failures" << std::endl;
  down_ = false;
  failures_ = 0;
  unreported_ = 0;
}

bool OutageReport::down() const {
  std::lock_guard lock(mutex_);
  return down_;
}

}  // namespace ostrel::container
