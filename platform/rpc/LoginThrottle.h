#pragma once
// Slows password guessing from one address without slowing anyone else.
//
// Each failed login from an address doubles the address's delay (from
// firstDelay up to maxDelay). The refusal of a failed login waits that
// delay, and the next login from the address is checked no sooner: the
// logins of an address that failed are checked one delay apart, however
// many connections it opens at once. A successful login from the address
// starts it afresh. Callers wait on their own connection's thread and hold
// nothing that other addresses need meanwhile.
//
// The table is bounded: it forgets an address that has not failed for
// forgetAfter, and when it is full, the one that failed longest ago. IPv6
// addresses count by their /64 network, which one client usually has whole.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace ostrel::rpc {

struct LoginThrottleSettings {
  std::chrono::milliseconds firstDelay{100};
  std::chrono::milliseconds maxDelay{3200};
  std::size_t maxAddresses = 4096;
  std::chrono::milliseconds forgetAfter{15 * 60 * 1000};
};

class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LoginThrottle(LoginThrottleSettings settings = {});

  // When the credentials of a login from `address` may be checked: `now`
  // for an address without failures, else the address's next turn, which
  // this call takes. nullopt when that turn comes after `latest` (the
  // login's own deadline): the login is to be refused unchecked.
  std::optional<Clock::time_point> turn(const std::string& address, Clock::time_point latest,
                                        Clock::time_point now = Clock::now());
  // Counts a failed login from `address`; returns how long its refusal
  // waits: firstDelay for the first failure, twice as long for each
  // further one, at most maxDelay.
  std::chrono::milliseconds failed(const std::string& address, Clock::time_point now = Clock::now());
  // A successful login: the address starts afresh.
  void succeeded(const std::string& address);

  std::size_t addressCount() const;

 private:
  struct Entry {
    unsigned failures = 0;
    Clock::time_point lastFailure;
    Clock::time_point nextTurn;
  };
  std::chrono::milliseconds delayAfter(unsigned failures) const;
  void makeRoom(Clock::time_point now);

  const LoginThrottleSettings settings_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace ostrel::rpc
