#pragma once
// Several statements in one transaction of a connection, so that what they
// change stands together or not at all: commit() keeps it, and a
// transaction that ends without commit() is rolled back.
//
// A statement that fails throws DbError and is undone on its own; the
// transaction stays usable, and the caller decides whether to go on or to
// give the whole transaction up. The connection must not be closed while
// the transaction lives, and its datasets are not used meanwhile (a
// connection is used by one thread at a time).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/data/Value.h"
#include "platform/db/StatementResult.h"

namespace ostrel::db {

class SqlConnection;
class Transaction;
struct StatementContext;

class SqlTransaction {
 public:
  // Connects when needed and starts the transaction with the connection's
  // isolation and lock settings. Throws DbError.
  explicit SqlTransaction(SqlConnection& connection);
  // The same with transaction parameters of the caller's own (makeTpb,
  // makeLockingTpb) in place of the connection's.
  SqlTransaction(SqlConnection& connection, const std::vector<unsigned char>& tpb);
  ~SqlTransaction();
  SqlTransaction(const SqlTransaction&) = delete;
  SqlTransaction& operator=(const SqlTransaction&) = delete;

  // Runs one statement with bound parameters (one Value per '?') and reads
  // its rows whole; the one row of INSERT ... RETURNING comes back as well.
  StatementResult run(const std::string& sql, const std::vector<data::Value>& params = {});
  // The result columns of `sql`, from preparing it; nothing is executed.
  StatementShape describe(const std::string& sql);

  // Commits; afterwards no statement may run. Throws DbError (the
  // transaction is rolled back then).
  void commit();
  // Rolls back now; does nothing after commit().
  void rollback() noexcept;

 private:
  StatementContext context() const;
  // A lost attachment is dropped from the connection, so that its next use
  // connects again.
  [[noreturn]] void fail(const class DbError& error);

  SqlConnection& connection_;
  std::unique_ptr<Transaction> transaction_;
};

}  // namespace ostrel::db
