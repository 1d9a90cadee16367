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

LoginThrottle::~LoginThrottle() { shutdown(); }

LoginThrottle::Pass::Pass(LoginThrottle* throttle, std::string address, std::string account)
    : throttle_(throttle), address_(std::move(address)), account_(std::move(account)) {}

LoginThrottle::Pass::Pass(Pass&& other) noexcept
    : throttle_(other.throttle_), address_(std::move(other.address_)), account_(std::move(other.account_)) {
  other.throttle_ = nullptr;
}

LoginThrottle::Pass::~Pass() { release(); }

void LoginThrottle::Pass::release() {
  if (throttle_ == nullptr) return;
  throttle_->release(networkOf(address_));
  throttle_ = nullptr;
}

void LoginThrottle::Pass::succeeded() {
  if (throttle_ == nullptr) return;
  throttle_->succeeded(account_);
  release();
}

std::chrono::milliseconds LoginThrottle::Pass::failed() {
  if (throttle_ == nullptr) return {};
  const auto delay = throttle_->failed(address_, account_);
  release();
  return delay;
}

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

LoginThrottle::Clock::time_point LoginThrottle::readyAtLocked(const std::string& addressKey,
                                                              const std::string& accountKey,
                                                              Clock::time_point now) {
  Clock::time_point ready = now;
  if (const Entry* e = live(addresses_, addressKey, now)) {
    ready = std::max(ready, e->lastFailure + delayAfter(e->failures));
  }
  if (const Entry* e = accountHoldingBack(addressKey, accountKey, now)) {
    ready = std::max(ready, e->lastFailure + delayAfter(e->failures));
  }
  return ready;
}

const LoginThrottle::Entry* LoginThrottle::accountHoldingBack(const std::string& addressKey,
                                                              const std::string& accountKey, Clock::time_point now) {
  // The account's failures hold back every address once they came from
  // more than one, else only the address they came from.
  const Entry* e = live(accounts_, accountKey, now);
  return e != nullptr && (e->manyAddresses || e->firstAddress == addressKey) ? e : nullptr;
}

bool LoginThrottle::hasFailedLocked(const std::string& addressKey, Clock::time_point now) {
  return live(addresses_, addressKey, now) != nullptr;
}

bool LoginThrottle::failuresHoldBack(const std::string& address, const std::string& account) {
  std::lock_guard lock(mutex_);
  const std::string addressKey = networkOf(address);
  const auto now = Clock::now();
  return hasFailedLocked(addressKey, now) || accountHoldingBack(addressKey, accountKeyOf(account), now) != nullptr;
}

LoginThrottle::Clock::time_point LoginThrottle::readyAt(const std::string& address, const std::string& account,
                                                        Clock::time_point now) {
  std::lock_guard lock(mutex_);
  return readyAtLocked(networkOf(address), accountKeyOf(account), now);
}

std::optional<LoginThrottle::Pass> LoginThrottle::acquire(const std::string& address, const std::string& account,
                                                          Clock::time_point latest) {
  const std::string addressKey = networkOf(address);
  const std::string accountKey = accountKeyOf(account);
  std::unique_lock lock(mutex_);
  // While this login waits and its address has no failures, it counts in
  // cleanWaiting_, so that logins of the account from addresses with
  // failures let it go first.
  bool counted = false;
  auto countAsClean = [&](bool clean) {
    if (clean == counted) return;
    counted = clean;
    if (clean) {
      ++cleanWaiting_[accountKey];
      return;
    }
    if (--cleanWaiting_[accountKey] == 0) cleanWaiting_.erase(accountKey);
    changed_.notify_all();
  };
  for (;;) {
    if (shutDown_) {
      countAsClean(false);
      return std::nullopt;
    }
    const auto now = Clock::now();
    const bool clean = !hasFailedLocked(addressKey, now);
    // A failure of the address since this login began waiting: it no
    // longer goes first, and must not wait for its own count below.
    if (!clean) countAsClean(false);
    if (checking_.count(addressKey) != 0) {
      countAsClean(clean && now < latest);
      if (now >= latest) return std::nullopt;
      changed_.wait_until(lock, latest);
      continue;
    }
    const auto ready = readyAtLocked(addressKey, accountKey, now);
    if (ready > now) {
      countAsClean(clean && ready <= latest);
      if (ready > latest) return std::nullopt;
      changed_.wait_until(lock, ready);
      continue;
    }
    if (!clean && cleanWaiting_.count(accountKey) != 0) {
      if (now >= latest) return std::nullopt;
      changed_.wait_until(lock, latest);
      continue;
    }
    countAsClean(false);
    checking_.insert(addressKey);
    return Pass(this, address, account);
  }
}

void LoginThrottle::release(const std::string& addressKey) {
  {
    std::lock_guard lock(mutex_);
    checking_.erase(addressKey);
  }
  changed_.notify_all();
}

void LoginThrottle::shutdown() {
  {
    std::lock_guard lock(mutex_);
    shutDown_ = true;
  }
  changed_.notify_all();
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
  const std::string addressKey = networkOf(address);
  const unsigned byAddress = recordFailure(addresses_, addressKey, now).failures;
  Entry& byAccount = recordFailure(accounts_, accountKeyOf(account), now);
  if (byAccount.failures == 1) {
    byAccount.firstAddress = addressKey;
    byAccount.manyAddresses = false;
  } else if (byAccount.firstAddress != addressKey) {
    byAccount.manyAddresses = true;
  }
  return delayAfter(std::max(byAddress, byAccount.failures));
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
