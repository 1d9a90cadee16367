#include "platform/db/UpdateStatements.h"

namespace ostrel::db {

std::string quoteIdentifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string whereClause(const std::vector<ColumnValue>& match, std::vector<data::Value>& params) {
  std::string sql;
  for (const auto& cv : match) {
    if (!sql.empty()) sql += " AND ";
    sql += quoteIdentifier(cv.column);
    if (data::isNull(cv.value)) {
      sql += " IS NULL";
    } else {
      sql += " = ?";
      params.push_back(cv.value);
    }
  }
  return sql;
}

BoundStatement insertStatement(const std::string& table, const std::vector<ColumnValue>& values) {
  BoundStatement st;
  st.sql = "INSERT INTO " + quoteIdentifier(table);
  if (values.empty()) {
    st.sql += " DEFAULT VALUES";
    return st;
  }
  std::string columns, marks;
  for (const auto& cv : values) {
    if (!columns.empty()) {
      columns += ", ";
      marks += ", ";
    }
    columns += quoteIdentifier(cv.column);
    marks += "?";
    st.params.push_back(cv.value);
  }
  st.sql += " (" + columns + ") VALUES (" + marks + ")";
  return st;
}

BoundStatement updateStatement(const std::string& table, const std::vector<ColumnValue>& set,
                               const std::vector<ColumnValue>& match) {
  BoundStatement st;
  st.sql = "UPDATE " + quoteIdentifier(table) + " SET ";
  bool first = true;
  for (const auto& cv : set) {
    if (!first) st.sql += ", ";
    first = false;
    st.sql += quoteIdentifier(cv.column) + " = ?";
    st.params.push_back(cv.value);
  }
  st.sql += " WHERE " + whereClause(match, st.params);
  return st;
}

BoundStatement deleteStatement(const std::string& table, const std::vector<ColumnValue>& match) {
  BoundStatement st;
  st.sql = "DELETE FROM " + quoteIdentifier(table);
  st.sql += " WHERE " + whereClause(match, st.params);
  return st;
}

}  // namespace ostrel::db
