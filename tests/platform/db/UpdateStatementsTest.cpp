/*
 * Checks the statement builders. quoteIdentifier doubles embedded quotes and wraps the name in
 * double quotes. insert, update and delete statements quote every table and column name, and pass
 * each value as a positional parameter rather than as literal text.
 */
#include <gtest/gtest.h>

#include "platform/db/UpdateStatements.h"

namespace ostrel::db {
namespace {

TEST(UpdateStatementsTest, IdentifiersQuotedAndValuesBound) {
  EXPECT_EQ(quoteIdentifier("Order \"x\""), "\"Order \"\"x\"\"\"");

  auto ins = insertStatement("T", {{"A", std::int32_t{1}}, {"b c", std::string("x'y")}});
  EXPECT_EQ(ins.sql, "INSERT INTO \"T\" (\"A\", \"b c\") VALUES (?, ?)");
  EXPECT_EQ(ins.params, (std::vector<data::Value>{std::int32_t{1}, std::string("x'y")}));
  EXPECT_EQ(insertStatement("T", {}).sql, "INSERT INTO \"T\" DEFAULT VALUES");

  // A Null key value becomes IS NULL and adds no parameter, so params holds only 2 and 7.
  auto upd = updateStatement("T", {{"A", std::int32_t{2}}}, {{"ID", std::int32_t{7}}, {"N", data::Null{}}});
  EXPECT_EQ(upd.sql, "UPDATE \"T\" SET \"A\" = ? WHERE \"ID\" = ? AND \"N\" IS NULL");
  EXPECT_EQ(upd.params, (std::vector<data::Value>{std::int32_t{2}, std::int32_t{7}}));

  auto del = deleteStatement("T", {{"ID", std::int32_t{7}}});
  EXPECT_EQ(del.sql, "DELETE FROM \"T\" WHERE \"ID\" = ?");
}

}  // namespace
}  // namespace ostrel::db
