#pragma once
// Running one statement inside a transaction the caller owns: prepared,
// with bound parameters, rows read whole.

#include <firebird/Interface.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/db/DataPacket.h"
#include "platform/db/ResultReader.h"
#include "platform/db/Value.h"

namespace ostrel::db {

// The columns of a statement and where they come from.
struct StatementShape {
  std::vector<FieldDef> fields;
  std::vector<ColumnOrigin> origins;
};

struct StatementResult {
  bool hasCursor = false;  // false: the statement has no result set and was executed
  StatementShape shape;
  // The rows of a result set; for a statement without one that has output
  // values (INSERT ... RETURNING, EXECUTE PROCEDURE) the one row of them.
  std::vector<Row> rows;
  std::int64_t affected = 0;  // rows changed, for statements without a cursor
};

struct StatementContext {
  Firebird::IAttachment* attachment = nullptr;
  Firebird::ITransaction* transaction = nullptr;
  unsigned dialect = 3;
  ReadOptions read;
};

// Prepares and runs `sql`; reads every row when it has a cursor, else
// executes it. Throws DbError.
StatementResult runStatement(const StatementContext& ctx, const std::string& sql,
                             const std::vector<Value>& params);

// Prepares `sql` only and describes its result columns.
StatementShape describeStatement(const StatementContext& ctx, const std::string& sql);

}  // namespace ostrel::db
