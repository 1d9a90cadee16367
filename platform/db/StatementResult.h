#pragma once
// What running a statement gives back: its columns, where they come from,
// and its rows or the number of rows it changed.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/data/DataPacket.h"
#include "platform/data/Field.h"

namespace ostrel::db {

// Where a result column comes from: its table and column, both empty for
// computed columns.
struct ColumnOrigin {
  std::string relation;
  std::string field;
  bool operator==(const ColumnOrigin&) const = default;
};

// The columns of a statement and where they come from.
struct StatementShape {
  std::vector<data::FieldDef> fields;
  std::vector<ColumnOrigin> origins;
};

struct StatementResult {
  bool hasCursor = false;  // false: the statement has no result set and was executed
  StatementShape shape;
  // The rows of a result set; for a statement without one that has output
  // values (INSERT ... RETURNING, EXECUTE PROCEDURE) the one row of them.
  std::vector<data::Row> rows;
  std::int64_t affected = 0;  // rows changed, for statements without a cursor
};

}  // namespace ostrel::db
