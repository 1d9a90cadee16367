#pragma once
// Slows password guessing without slowing anyone else.
//
// Failed logins are counted twice: per address and per account named.
// Each failure doubles the delay of its address and of its account (from
// firstDelay up to maxDelay). The refusal of a failed login waits that
// delay, and no login from the same address is checked before that delay
// has passed since the failure. The account's delay holds back the logins
// naming it from every address once failures naming it came from more
// than one address (guesses spread over many addresses); while they all
// came from one address, whose own delay slows its guesses already, it
// holds back only that address, so that one address guessing at an
// account does not keep the account's owner out.
//
// Once an account's delay holds back every address, a login from an
// address without failures waiting for it takes the account's next turn
// before the logins of addresses with failures: however many guesses wait,
// the owner waits one delay at most, not one per guess.
//
// The logins of one address are checked one at a time (acquire() hands
// out one Pass per address), so that a burst of guesses sent at once is
// slowed by the failures among it. A successful login clears the record of
// the account it named, never that of its address: logging into one's own
// account between guesses at another earns no further guesses. Delays
// count from the last failure only, so the logins of an address that
// failed once go on at full speed once its delay has passed.
//
// Both tables are bounded: a record is forgotten forgetAfter after its
// last failure, and when a table is full the record with the fewest
// failures (of those, the one that failed longest ago) makes room, so
// the worst offenders are kept. IPv6 addresses count by their /64 network,
// which one client usually has whole.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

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
  ~LoginThrottle();
  LoginThrottle(const LoginThrottle&) = delete;
  LoginThrottle& operator=(const LoginThrottle&) = delete;

  // The right to check one login. While it lives, no other login of its
  // address is checked. Ending it without succeeded() or failed() counts
  // the login as neither.
  class Pass {
   public:
    Pass(Pass&& other) noexcept;
    Pass& operator=(Pass&&) = delete;
    ~Pass();
    // The credentials were right.
    void succeeded();
    // The credentials were wrong: counts the failure; returns how long the
    // refusal waits.
    std::chrono::milliseconds failed();

   private:
    friend class LoginThrottle;
    Pass(LoginThrottle* throttle, std::string address, std::string account);
    void release();
    LoginThrottle* throttle_;
    std::string address_;
    std::string account_;
  };

  // Waits until a login from `address` naming `account` may be checked:
  // no other login of the address is being checked, the delays of the
  // address's and the account's failures (as far as they hold it back)
  // have passed, and, for an address with failures, no login from an
  // address without any waits for the account. nullopt (at once,
  // where that is known) when that moment comes after `latest`, or when
  // shutdown() ends the wait.
  std::optional<Pass> acquire(const std::string& address, const std::string& account,
                              Clock::time_point latest);
  // Ends every wait in acquire(), now and later.
  void shutdown();

  // The moment from which a login from `address` naming `account` may be
  // checked, once no other login of the address is: `now` when neither
  // has failed lately.
  Clock::time_point readyAt(const std::string& address, const std::string& account,
                            Clock::time_point now = Clock::now());
  // Counts a failed login; returns how long its refusal waits: firstDelay
  // after a first failure, twice as long for each further one (the more of
  // the address's and the account's counts), at most maxDelay.
  std::chrono::milliseconds failed(const std::string& address, const std::string& account,
                                   Clock::time_point now = Clock::now());
  // Whether failed logins lately hold back a login from `address` naming
  // `account`: failures of the address, or of the account as far as they
  // hold back that address.
  bool failuresHoldBack(const std::string& address, const std::string& account);
  // A successful login naming `account`: clears the account's record (not
  // that of the address it came from).
  void succeeded(const std::string& account);

  std::size_t addressCount() const;
  std::size_t accountCount() const;

 private:
  struct Entry {
    unsigned failures = 0;
    Clock::time_point lastFailure;
    // Of an account: the address of its first failure, and whether another
    // address failed naming it since.
    std::string firstAddress;
    bool manyAddresses = false;
  };
  using Table = std::unordered_map<std::string, Entry>;

  std::chrono::milliseconds delayAfter(unsigned failures) const;
  // The record of `key`, or null; a record past forgetAfter is dropped.
  const Entry* live(Table& table, const std::string& key, Clock::time_point now);
  Entry& recordFailure(Table& table, const std::string& key, Clock::time_point now);
  // The record of `accountKey` when its failures hold back logins from
  // `addressKey`, else null.
  const Entry* accountHoldingBack(const std::string& addressKey, const std::string& accountKey,
                                  Clock::time_point now);
  // Whether `addressKey` has failures on record.
  bool hasFailedLocked(const std::string& addressKey, Clock::time_point now);
  void makeRoom(Table& table, Clock::time_point now);
  Clock::time_point readyAtLocked(const std::string& addressKey, const std::string& accountKey,
                                  Clock::time_point now);
  void release(const std::string& addressKey);

  const LoginThrottleSettings settings_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool shutDown_ = false;
  Table addresses_;
  Table accounts_;
  std::unordered_set<std::string> checking_;  // addresses with a login being checked
  // Per account: logins from addresses without failures waiting for it.
  std::unordered_map<std::string, std::size_t> cleanWaiting_;
};

}  // namespace ostrel::rpc
