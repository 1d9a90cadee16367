#include "platform/rpc/LoginQueue.h"

#include <algorithm>

#include "platform/rpc/ServerConnection.h"

namespace ostrel::rpc {

LoginQueue::LoginQueue(std::size_t perAddress) : perAddress_(std::max<std::size_t>(1, perAddress)) {}

void LoginQueue::push(std::shared_ptr<ServerConnection> connection) {
  {
    std::lock_guard lock(mutex_);
    const std::string address = connection->address();
    Line& line = lines_[address];
    if (line.waiting.empty()) turns_.push_back(address);
    line.waiting.push_back(std::move(connection));
    ++waitingCount_;
  }
  changed_.notify_one();
}

std::shared_ptr<ServerConnection> LoginQueue::take() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (shutDown_) return nullptr;
    for (auto turn = turns_.begin(); turn != turns_.end(); ++turn) {
      Line& line = lines_[*turn];
      if (line.served >= perAddress_) continue;
      std::shared_ptr<ServerConnection> next = std::move(line.waiting.front());
      line.waiting.pop_front();
      ++line.served;
      --waitingCount_;
      // The address goes to the back of the round, or out of it.
      std::string address = std::move(*turn);
      turns_.erase(turn);
      if (!line.waiting.empty()) turns_.push_back(std::move(address));
      return next;
    }
    changed_.wait(lock);
  }
}

void LoginQueue::done(const std::string& address) {
  {
    std::lock_guard lock(mutex_);
    const auto it = lines_.find(address);
    if (it == lines_.end()) return;
    if (it->second.served > 0) --it->second.served;
    if (it->second.served == 0 && it->second.waiting.empty()) lines_.erase(it);
  }
  // A worker of this address is free: one of its waiting connections may go.
  changed_.notify_all();
}

void LoginQueue::shutdown() {
  {
    std::lock_guard lock(mutex_);
    shutDown_ = true;
  }
  changed_.notify_all();
}

std::vector<std::shared_ptr<ServerConnection>> LoginQueue::drain() {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<ServerConnection>> out;
  for (auto& [address, line] : lines_) {
    for (auto& c : line.waiting) out.push_back(std::move(c));
    line.waiting.clear();
  }
  turns_.clear();
  waitingCount_ = 0;
  return out;
}

std::size_t LoginQueue::waiting() const {
  std::lock_guard lock(mutex_);
  return waitingCount_;
}

}  // namespace ostrel::rpc
