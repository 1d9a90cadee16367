#pragma once
// Slows password guessing without slowing anyone else.
//
// Failed logins are counted twice: per address and per account named.
// Each failure doubles the delay of its address and of its account (from
// firstDelay up to maxDelay). The refusal of a failed login waits that
// delay, and no login from an address with failures is checked before its
// own delay, and the delay of the account it names, have passed since
// their last failure. A login from an address without failures is never
// held back, whatever others guess: however many addresses guess at an
// account, its owner's login from his own address is checked at once.
// An address that guesses is slowed by its own failures, and once it has
// failed, by those of every address at the account it names too.
//
// The throttle only says when a login may be checked; it never waits. The
// server parks a login that must wait without holding a thread, and
// checks the logins of one address one at a time, so that a burst of
// guesses sent at once is slowed by the failures among it. A successful
// login clears the record of the account it named, never that of its
// address: logging into one's own account between guesses at another
// earns no further guesses. Delays count from the last failure only, so
// the logins of an address that failed once go on at full speed once its
// delay has passed.
//
// Both tables are bounded: a record is forgotten forgetAfter after its
// last failure, and when a table is full the record with the fewest
// failures (of those, the one that failed longest ago) makes room, so
// the worst offenders are kept. IPv6 addresses count by their /64 network,
// which one client usually has whole.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace ostrel::rpc {

struct LoginThrottleSettings {
  std::chrono::milliseconds firstDelay{100};
  std::chrono::milliseconds maxDelay{3200};
  std::size_t maxAddresses = 4096;  // and as many accounts
  std::chrono::milliseconds forgetAfter{15 * 60 * 1000};
};

class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LoginThrottle(LoginThrottleSettings settings = {});
  LoginThrottle(const LoginThrottle&) = delete;
  LoginThrottle& operator=(const LoginThrottle&) = delete;

  // The moment from which a login from `address` naming `account` may be
  // checked: `now` when the address has not failed lately, else the end
  // of its own delay and of the account's.
  Clock::time_point readyAt(const std::string& address, const std::string& account,
                            Clock::time_point now = Clock::now());
  // Counts a failed login; returns how long its refusal waits: firstDelay
  // after a first failure, twice as long for each further one (the more of
  // the address's and the account's counts), at most maxDelay.
  std::chrono::milliseconds failed(const std::string& address, const std::string& account,
                                   Clock::time_point now = Clock::now());
  // Whether the address has failed lately (and so may be held back).
  bool hasFailed(const std::string& address, Clock::time_point now = Clock::now());
  // A successful login naming `account`: clears the account's record (not
  // that of the address it came from).
  void succeeded(const std::string& account);

  std::size_t addressCount() const;
  std::size_t accountCount() const;

 private:
  struct Entry {
    unsigned failures = 0;
    Clock::time_point lastFailure;
  };
  using Table = std::unordered_map<std::string, Entry>;

  std::chrono::milliseconds delayAfter(unsigned failures) const;
  // The record of `key`, or null; a record past forgetAfter is dropped.
  const Entry* live(Table& table, const std::string& key, Clock::time_point now);
  Entry& recordFailure(Table& table, const std::string& key, Clock::time_point now);
  void makeRoom(Table& table, Clock::time_point now);

  const LoginThrottleSettings settings_;
  mutable std::mutex mutex_;
  Table addresses_;
  Table accounts_;
};

}  // namespace ostrel::rpc
