#include "platform/rpc/LoginThrottle.h"

#include <asio/ip/address.hpp>

#include <algorithm>

namespace ostrel::rpc {

namespace {

// The key of an address in the table: IPv4 as it is, IPv6 by its /64.
std::string networkOf(const std::string& address) {
  std::error_code ec;
  const auto parsed = asio::ip::make_address(address, ec);
  if (ec || !parsed.is_v6() || parsed.to_v6().is_v4_mapped()) return address;
  auto bytes = parsed.to_v6().to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::address_v6(bytes).to_string() + "/64";
}

}  // namespace

LoginThrottle::LoginThrottle(LoginThrottleSettings settings) : settings_(settings) {}

std::chrono::milliseconds LoginThrottle::delayAfter(unsigned failures) const {
  auto delay = settings_.firstDelay;
  for (unsigned i = 1; i < failures && delay < settings_.maxDelay; ++i) delay *= 2;
  return std::min(delay, settings_.maxDelay);
}

std::optional<LoginThrottle::Clock::time_point> LoginThrottle::turn(const std::string& address,
                                                                   Clock::time_point latest,
                                                                   Clock::time_point now) {
  const std::string key = networkOf(address);
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(key);
  if (it == entries_.end()) return now;
  Entry& entry = it->second;
  if (now - entry.lastFailure >= settings_.forgetAfter) {
    entries_.erase(it);
    return now;
  }
  const Clock::time_point turn = std::max(now, entry.nextTurn);
  if (turn > latest) return std::nullopt;
  entry.nextTurn = turn + delayAfter(entry.failures);
  return turn;
}

std::chrono::milliseconds LoginThrottle::failed(const std::string& address, Clock::time_point now) {
  const std::string key = networkOf(address);
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it != entries_.end() && now - it->second.lastFailure >= settings_.forgetAfter) {
    it->second = Entry{};
  }
  if (it == entries_.end()) {
    if (entries_.size() >= settings_.maxAddresses) makeRoom(now);
    it = entries_.emplace(key, Entry{}).first;
  }
  Entry& entry = it->second;
  entry.failures = std::min(entry.failures + 1, 64u);
  entry.lastFailure = now;
  const auto delay = delayAfter(entry.failures);
  entry.nextTurn = std::max(entry.nextTurn, now + delay);
  return delay;
}

void LoginThrottle::succeeded(const std::string& address) {
  const std::string key = networkOf(address);
  std::lock_guard lock(mutex_);
  entries_.erase(key);
}

std::size_t LoginThrottle::addressCount() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void LoginThrottle::makeRoom(Clock::time_point now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    it = now - it->second.lastFailure >= settings_.forgetAfter ? entries_.erase(it) : std::next(it);
  }
  if (entries_.size() < settings_.maxAddresses || entries_.empty()) return;
  const auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
    return a.second.lastFailure < b.second.lastFailure;
  });
  entries_.erase(oldest);
}

}  // namespace ostrel::rpc
