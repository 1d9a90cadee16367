#pragma once
// SQL text of the statements that write a changed row back to its table:
// identifiers quoted, every value a bound parameter.

#include <string>
#include <string_view>
#include <vector>

#include "platform/data/Value.h"

namespace ostrel::db {

struct ColumnValue {
  std::string column;
  data::Value value;
};

struct BoundStatement {
  std::string sql;
  std::vector<data::Value> params;
};

// "NAME" with inner double quotes doubled.
std::string quoteIdentifier(std::string_view name);

// INSERT INTO "T" ("A", "B") VALUES (?, ?); DEFAULT VALUES when empty.
BoundStatement insertStatement(const std::string& table, const std::vector<ColumnValue>& values);
// UPDATE "T" SET "A" = ? WHERE <match>.
BoundStatement updateStatement(const std::string& table, const std::vector<ColumnValue>& set,
                               const std::vector<ColumnValue>& match);
// DELETE FROM "T" WHERE <match>.
BoundStatement deleteStatement(const std::string& table, const std::vector<ColumnValue>& match);

// The row condition: "C" = ? for each value, "C" IS NULL for a null one.
std::string whereClause(const std::vector<ColumnValue>& match, std::vector<data::Value>& params);

}  // namespace ostrel::db
