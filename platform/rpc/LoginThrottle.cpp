#include "platform/rpc/LoginThrottle.h"

#include <asio/ip/address.hpp>

#include <algorithm>
#include <cctype>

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

// The key of an account name: case does not make another account, and a
// long name is cut so that a client cannot make records large.
std::string accountKeyOf(const std::string& account) {
  constexpr std::size_t kMaxKeyBytes = 128;
  std::string key = account.substr(0, kMaxKeyBytes);
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return key;
}

}  // namespace

LoginThrottle::LoginThrottle(LoginThrottleSettings settings) : settings_(settings) {}

std::chrono::milliseconds LoginThrottle::delayAfter(unsigned failures) const {
  if (failures == 0) return std::chrono::milliseconds(0);
  auto delay = settings_.firstDelay;
  for (unsigned i = 1; i < failures && delay < settings_.maxDelay; ++i) delay *= 2;
  return std::min(delay, settings_.maxDelay);
}

const LoginThrottle::Entry* LoginThrottle::live(Table& table, const std::string& key, Clock::time_point now) {
  const auto it = table.find(key);
  if (it == table.end()) return nullptr;
  if (now - it->second.lastFailure >= settings_.forgetAfter) {
    table.erase(it);
    return nullptr;
  }
  return &it->second;
}

LoginThrottle::Clock::time_point LoginThrottle::readyAt(const std::string& address, const std::string& account,
                                                        Clock::time_point now) {
  std::lock_guard lock(mutex_);
  const Entry* byAddress = live(addresses_, networkOf(address), now);
  if (byAddress == nullptr) return now;  // an address without failures is never held back
  Clock::time_point ready = std::max(now, byAddress->lastFailure + delayAfter(byAddress->failures));
  if (const Entry* byAccount = live(accounts_, accountKeyOf(account), now)) {
    ready = std::max(ready, byAccount->lastFailure + delayAfter(byAccount->failures));
  }
  return ready;
}

bool LoginThrottle::hasFailed(const std::string& address, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  return live(addresses_, networkOf(address), now) != nullptr;
}

LoginThrottle::Entry& LoginThrottle::recordFailure(Table& table, const std::string& key, Clock::time_point now) {
  if (live(table, key, now) == nullptr && table.size() >= settings_.maxAddresses) makeRoom(table, now);
  Entry& entry = table[key];
  entry.failures = std::min(entry.failures + 1, 64u);
  entry.lastFailure = now;
  return entry;
}

std::chrono::milliseconds LoginThrottle::failed(const std::string& address, const std::string& account,
                                                Clock::time_point now) {
  std::lock_guard lock(mutex_);
  const unsigned byAddress = recordFailure(addresses_, networkOf(address), now).failures;
  const unsigned byAccount = recordFailure(accounts_, accountKeyOf(account), now).failures;
  return delayAfter(std::max(byAddress, byAccount));
}

void LoginThrottle::succeeded(const std::string& account) {
  std::lock_guard lock(mutex_);
  accounts_.erase(accountKeyOf(account));
}

std::size_t LoginThrottle::addressCount() const {
  std::lock_guard lock(mutex_);
  return addresses_.size();
}

std::size_t LoginThrottle::accountCount() const {
  std::lock_guard lock(mutex_);
  return accounts_.size();
}

void LoginThrottle::makeRoom(Table& table, Clock::time_point now) {
  for (auto it = table.begin(); it != table.end();) {
    it = now - it->second.lastFailure >= settings_.forgetAfter ? table.erase(it) : std::next(it);
  }
  if (table.size() < settings_.maxAddresses || table.empty()) return;
  // The weakest record goes: the fewest failures, and of those the oldest.
  const auto weakest = std::min_element(table.begin(), table.end(), [](const auto& a, const auto& b) {
    if (a.second.failures != b.second.failures) return a.second.failures < b.second.failures;
    return a.second.lastFailure < b.second.lastFailure;
  });
  table.erase(weakest);
}

}  // namespace ostrel::rpc
