#include "platform/db/SqlTransaction.h"

#include "platform/db/DbError.h"
#include "platform/db/SqlConnection.h"
#include "platform/db/Statement.h"
#include "platform/db/Transaction.h"

namespace ostrel::db {

SqlTransaction::SqlTransaction(SqlConnection& connection) : SqlTransaction(connection, {}) {}

SqlTransaction::SqlTransaction(SqlConnection& connection, const std::vector<unsigned char>& tpb)
    : connection_(connection) {
  connection_.open();
  try {
    transaction_ =
        std::make_unique<Transaction>(connection_.attachment(), tpb.empty() ? connection_.tpb() : tpb);
  } catch (const DbError& e) {
    if (!fb::isConnectionLost(e)) connection_.releaseIfIdle();
    fail(e);
  }
  connection_.transactionStarted();
}

SqlTransaction::~SqlTransaction() {
  rollback();
  connection_.transactionEnded();
}

StatementContext SqlTransaction::context() const {
  if (!transaction_) throw DbError("the transaction has ended");
  return StatementContext{connection_.attachment(), transaction_->get(), connection_.dialect(),
                          ReadOptions{connection_.wideMemos(), connection_.trimChar()}};
}

StatementResult SqlTransaction::run(const std::string& sql, const std::vector<data::Value>& params) {
  const StatementContext ctx = context();
  try {
    return runStatement(ctx, sql, params);
  } catch (const DbError& e) {
    fail(e);
  }
}

StatementShape SqlTransaction::describe(const std::string& sql) {
  const StatementContext ctx = context();
  try {
    return describeStatement(ctx, sql);
  } catch (const DbError& e) {
    fail(e);
  }
}

void SqlTransaction::commit() {
  if (!transaction_) throw DbError("the transaction has ended");
  try {
    transaction_->commit();
    transaction_.reset();
  } catch (const DbError& e) {
    rollback();
    fail(e);
  }
}

void SqlTransaction::rollback() noexcept { transaction_.reset(); }

void SqlTransaction::fail(const DbError& error) {
  if (fb::isConnectionLost(error)) {
    // The transaction went with the attachment.
    transaction_.reset();
    connection_.checkLost(error);
  }
  throw error;
}

}  // namespace ostrel::db
