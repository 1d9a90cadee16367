#pragma once
// One short Firebird transaction: started on construction, rolled back on
// destruction unless committed. Every statement of this layer runs in one.

#include <firebird/Interface.h>

#include <string>
#include <vector>

namespace ostrel::db {

class Transaction {
 public:
  Transaction(Firebird::IAttachment* attachment, const std::vector<unsigned char>& tpb);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  Firebird::ITransaction* get() const { return transaction_; }
  void commit();
  // Rolls back, ignoring errors (the transaction is being given up anyway).
  void rollback() noexcept;

 private:
  Firebird::ITransaction* transaction_ = nullptr;
};

// Transaction parameters: read-committed with record versions (or
// concurrency for "RepeatableRead"/"Snapshot"), read-write, waiting on
// locks or not.
std::vector<unsigned char> makeTpb(const std::string& isolationLevel, bool waitOnLocks);

// Transaction parameters for work that serialises on a row lock: read-write,
// read-committed with record versions (so that once the lock is held every
// statement sees what the lock's previous holder committed), waiting up to
// `lockTimeoutSeconds` for a row another transaction holds.
std::vector<unsigned char> makeLockingTpb(int lockTimeoutSeconds);

}  // namespace ostrel::db
