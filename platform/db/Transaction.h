#pragma once
// One short Firebird transaction: started on construction, rolled back on
// destruction unless committed. Every statement of this layer runs in one.
//
// The handle stays valid memory for the object's whole life, however the
// transaction ended: besides the reference that commit or rollback gives
// up, the object holds one of its own, released when it lets the handle
// go. A statement that ends the transaction it runs in takes a reference
// with it; keepTransaction() puts it back.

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
  void letGo() noexcept;

  Firebird::ITransaction* transaction_ = nullptr;
};

// Checks what an execute call returned for the transaction `passed` of a
// Transaction. When the statement ended that transaction (COMMIT,
// ROLLBACK) or started another (SET TRANSACTION), the call hands back
// another handle (or none) and gives up the caller's reference: the
// reference is put back, so that the owner's rollback finds the handle
// and reports it ended, a transaction started anew is rolled back, and
// DbError is thrown.
void keepTransaction(Firebird::ITransaction* passed, Firebird::ITransaction* returned);

// Transaction parameters: read-committed with record versions (or
// concurrency for "RepeatableRead"/"Snapshot"), read-write, waiting on
// locks or not.
std::vector<unsigned char> makeTpb(const std::string& isolationLevel, bool waitOnLocks);

// Transaction parameters for work that serialises on a row lock: read-write,
// read-committed with record versions (so that once the lock is held every
// statement sees what the lock's previous holder committed), waiting up to
// `lockTimeoutSeconds` for a row another transaction holds.
std::vector<unsigned char> makeLockingTpb(int lockTimeoutSeconds);
// The same parameters as `tpb` (one of makeTpb) for a read-only transaction.
std::vector<unsigned char> readOnlyTpb(std::vector<unsigned char> tpb);

}  // namespace ostrel::db
