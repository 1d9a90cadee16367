#pragma once
// Running one statement inside a transaction the caller owns: prepared,
// with bound parameters, rows read whole.
//
// The caller starts and ends that transaction, so a statement that would
// end it or start another (COMMIT, ROLLBACK, their RETAIN forms, SET
// TRANSACTION) is refused when it is prepared, before it runs: DbError
// "Transaction control statements are not accepted ...". Savepoints stay
// inside the transaction and run as the database runs them.

#include <firebird/Interface.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/data/DataPacket.h"
#include "platform/data/Value.h"
#include "platform/db/FirebirdClient.h"
#include "platform/db/ResultReader.h"
#include "platform/db/StatementResult.h"

namespace ostrel::db {

struct StatementContext {
  Firebird::IAttachment* attachment = nullptr;
  Firebird::ITransaction* transaction = nullptr;  // of a Transaction
  unsigned dialect = 3;
  ReadOptions read;
};

// Prepares and runs `sql`; reads every row when it has a cursor, else
// executes it. Throws DbError.
StatementResult runStatement(const StatementContext& ctx, const std::string& sql,
                             const std::vector<data::Value>& params);

// Prepares `sql` only and describes its result columns.
StatementShape describeStatement(const StatementContext& ctx, const std::string& sql);

// Prepares and executes `sql` without parameters and without reading
// anything back; a statement with a result set is refused by the
// database. Throws DbError.
void executeStatement(const StatementContext& ctx, const std::string& sql);

// Prepares `sql` in ctx.transaction, refusing transaction control
// statements. Throws Firebird::FbException for the database's errors and
// DbError for a refused statement.
fb::Ref<Firebird::IStatement> prepareStatement(const StatementContext& ctx, Firebird::ThrowStatusWrapper* st,
                                               const std::string& sql);

// Executes a prepared statement that has no result set in
// ctx.transaction; DbError when the statement ended that transaction
// (keepTransaction()).
void executePrepared(const StatementContext& ctx, Firebird::ThrowStatusWrapper* st,
                     Firebird::IStatement* statement, Firebird::IMessageMetadata* inMetadata,
                     void* inBuffer, Firebird::IMessageMetadata* outMetadata, void* outBuffer);

}  // namespace ostrel::db
