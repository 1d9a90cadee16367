#pragma once
// A statement with result rows on a connection.
//
// open() connects the connection when needed, runs the prepared statement
// in its own transaction, reads every row into memory and commits; the
// rows stay until close(). On an error the dataset stays closed and the
// error is thrown. In table-list mode open() ignores the command text and
// lists the user tables of the database, one row each: RECNO,
// CATALOG_NAME, SCHEMA_NAME, TABLE_NAME, TABLE_TYPE (1).

#include <cstdint>
#include <string>
#include <vector>

#include "platform/db/DataPacket.h"
#include "platform/db/Field.h"
#include "platform/db/ResultReader.h"
#include "platform/db/Statement.h"
#include "platform/db/Value.h"

namespace ostrel::db {

class SqlConnection;

class SqlDataSet {
 public:
  explicit SqlDataSet(SqlConnection* connection = nullptr);
  virtual ~SqlDataSet();
  SqlDataSet(const SqlDataSet&) = delete;
  SqlDataSet& operator=(const SqlDataSet&) = delete;

  SqlConnection* connection() const { return connection_; }
  // Closes the dataset and binds it to another connection.
  void setConnection(SqlConnection* connection);

  const std::string& commandText() const { return commandText_; }
  // Closes the dataset and sets the statement run by the next open().
  void setCommandText(std::string sql);
  // Values bound to the statement's '?' parameters, in order.
  const std::vector<Value>& params() const { return params_; }
  void setParams(std::vector<Value> params);

  bool schemaTables() const { return schemaTables_; }
  // Closes the dataset and switches table-list mode on or off.
  void setSchemaTables(bool on);

  void open();
  void close();
  bool active() const { return active_; }

  // Runs the command text as a prepared statement without result rows, in
  // its own committed transaction; returns the number of rows changed.
  std::int64_t execSql();

  // Valid while active.
  const std::vector<FieldDef>& fields() const { return shape_.fields; }
  const std::vector<ColumnOrigin>& origins() const { return shape_.origins; }
  const std::vector<Row>& rows() const { return rows_; }
  std::size_t recordCount() const { return rows_.size(); }
  int fieldIndex(const std::string& name) const;

  // The columns of the statement that open() would run, from preparing it
  // (nothing is executed); those of the open dataset when active.
  StatementShape describe();

  // Hands the rows over to the caller and closes the dataset.
  std::vector<Row> takeRows();

  // Hands the rows of the open dataset over without copying them and
  // leaves it open at its end, as a forward-only cursor stands once read
  // through. Called again on such a dataset, it runs the statement afresh.
  std::vector<Row> consumeRows();
  // True once consumeRows() has handed the rows over.
  bool rowsConsumed() const { return consumed_; }

 private:
  friend class SqlConnection;

  SqlConnection& requireConnection() const;
  StatementContext context(Firebird::ITransaction* transaction) const;
  std::string effectiveSql() const;
  // Forgets the rows without telling the connection (it is closing).
  void closeRows();

  SqlConnection* connection_ = nullptr;
  std::string commandText_;
  std::vector<Value> params_;
  bool schemaTables_ = false;
  bool active_ = false;
  bool consumed_ = false;
  StatementShape shape_;
  std::vector<Row> rows_;
};

}  // namespace ostrel::db
