#include "platform/rpc/LoginQueue.h"

#include <algorithm>

#include "platform/rpc/ServerConnection.h"

namespace ostrel::rpc {

LoginQueue::LoginQueue(std::size_t perAddress, std::size_t perAccount)
    : perAddress_(std::max<std::size_t>(1, perAddress)), perAccount_(std::max<std::size_t>(1, perAccount)) {}

void LoginQueue::push(std::shared_ptr<ServerConnection> connection) {
  {
    std::lock_guard lock(mutex_);
    const std::string address = connection->address();
    Waiting entry{std::move(connection), {}, false};
    entry.checksLogin = entry.connection->checksLoginNext();
    if (entry.checksLogin) entry.account = entry.connection->accountNamed();
    Line& line = lines_[address];
    if (line.waiting.empty()) turns_.push_back(address);
    line.waiting.push_back(std::move(entry));
    ++waitingCount_;
  }
  changed_.notify_one();
}

bool LoginQueue::mayTake(const Line& line) const {
  if (line.served >= perAddress_) return false;
  const Waiting& next = line.waiting.front();
  if (!next.checksLogin) return true;
  if (line.checking > 0) return false;
  if (next.account.empty()) return true;
  const auto it = accountsChecking_.find(next.account);
  return it == accountsChecking_.end() || it->second < perAccount_;
}

LoginQueue::Turn LoginQueue::take() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (shutDown_) return {};
    for (auto turn = turns_.begin(); turn != turns_.end(); ++turn) {
      Line& line = lines_[*turn];
      if (!mayTake(line)) continue;
      Waiting next = std::move(line.waiting.front());
      line.waiting.pop_front();
      ++line.served;
      if (next.checksLogin) {
        ++line.checking;
        if (!next.account.empty()) ++accountsChecking_[next.account];
      }
      --waitingCount_;
      // The address goes to the back of the round, or out of it.
      std::string address = std::move(*turn);
      turns_.erase(turn);
      if (!line.waiting.empty()) turns_.push_back(address);
      return Turn{std::move(next.connection), std::move(address), std::move(next.account), next.checksLogin};
    }
    changed_.wait(lock);
  }
}

void LoginQueue::done(const Turn& turn) {
  {
    std::lock_guard lock(mutex_);
    if (turn.checksLogin && !turn.account.empty()) {
      const auto account = accountsChecking_.find(turn.account);
      if (account != accountsChecking_.end() && --account->second == 0) accountsChecking_.erase(account);
    }
    const auto it = lines_.find(turn.address);
    if (it != lines_.end()) {
      Line& line = it->second;
      if (line.served > 0) --line.served;
      if (turn.checksLogin && line.checking > 0) --line.checking;
      if (line.served == 0 && line.waiting.empty()) lines_.erase(it);
    }
  }
  // A worker of this address (or account) is free: a waiting connection may go.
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
    for (auto& w : line.waiting) out.push_back(std::move(w.connection));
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
