#pragma once
// A dataset used for statements that return no rows (execSql()); it can
// also be opened like any dataset.

#include "platform/db/SqlDataSet.h"

namespace ostrel::db {

class SqlQuery : public SqlDataSet {
 public:
  using SqlDataSet::SqlDataSet;
};

}  // namespace ostrel::db
