#pragma once
// A statement with result rows on a connection.
//
// A forward-only cursor: open() connects the connection when needed,
// prepares and executes the statement in a transaction of its own and keeps
// the result set open; rows are read on demand. Errors of the prepare and
// execute are thrown by open(); an error in a later row is thrown when that
// row is read. The transaction lives until the rows are read through
// (committed then) or the dataset closes (committed; rolled back after a
// failed read), so no transaction outlasts an open dataset. A failed open
// or read leaves the dataset closed and throws DbError; the connection
// stays usable. In table-list mode open() ignores the command text and
// lists the user tables of the database, one row each: RECNO,
// CATALOG_NAME, SCHEMA_NAME, TABLE_NAME, TABLE_TYPE (1).
//
// A statement without a result set (a write, DDL, a procedure executed)
// runs at one open() only: that open() throws "The statement returned no
// result set." (or the error of the run) and leaves the dataset closed.
// Later calls of open() throw the same again without running the
// statement, until the command text or the parameters are set anew, even
// to the same values; closing the dataset or its connection and a trip
// through table-list mode leave this as it is. A statement that fails
// before it runs (at its preparation), or that has a result set, runs
// again at the next open().

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/data/DataPacket.h"
#include "platform/data/Field.h"
#include "platform/data/Value.h"
#include "platform/db/DbError.h"
#include "platform/db/StatementResult.h"

// Declared here so that users of this header need no Firebird header.
namespace Firebird {
class ITransaction;
}

namespace ostrel::db {

class Cursor;
class OpenCursorLimit;
class SqlConnection;
struct StatementContext;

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
  // Values bound to the statement's '?' parameters, in order. Setting
  // them closes the dataset, and the next open() runs the statement.
  const std::vector<data::Value>& params() const { return params_; }
  void setParams(std::vector<data::Value> params);

  // The limit each cursor of this dataset takes a place of while open
  // (none by default); it must outlive the dataset.
  void setCursorLimit(OpenCursorLimit* limit) { cursorLimit_ = limit; }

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
  const std::vector<data::FieldDef>& fields() const { return shape_.fields; }
  const std::vector<ColumnOrigin>& origins() const { return shape_.origins; }
  int fieldIndex(const std::string& name) const;

  // The rows not handed out yet, reading the rest of the cursor first.
  // Throws DbError when a row cannot be read (the dataset is closed then).
  const std::vector<data::Row>& rows();
  std::size_t recordCount() { return rows().size(); }

  // Appends up to `max` rows not handed out yet to `out`: first those that
  // rows() has read ahead, then straight from the cursor. Returns how many
  // were added; fewer than `max` means the rows are read through. Counts as
  // handing the rows over (rowsConsumed()). Throws DbError as rows() does.
  std::size_t fetchRows(std::vector<data::Row>& out, std::size_t max);
  // True once the cursor is read through (rows read ahead may remain).
  bool cursorAtEnd() const;
  // Whether a cursor of the dataset is open (and holds its limit's place).
  bool holdsCursor() const { return cursor_ != nullptr; }
  // Closes the dataset so that its cursor's place goes to another query.
  // Until the statement or its parameters are set anew, open() throws
  // DbError(`reason`) instead of running the statement again: the client
  // learns at its next fetch why its rows are gone.
  void closeForRoom(const std::string& reason);

  // The columns of the statement that open() would run, from preparing it
  // (nothing is executed); those of the open dataset when active.
  StatementShape describe();

  // Hands the rows over to the caller and closes the dataset.
  std::vector<data::Row> takeRows();

  // Hands the rows of the open dataset over without copying them and
  // leaves it open at its end, as a forward-only cursor stands once read
  // through. Called again on such a dataset, it runs the statement afresh.
  std::vector<data::Row> consumeRows();
  // True once consumeRows() or fetchRows() has handed rows over.
  bool rowsConsumed() const { return consumed_; }
  // Runs the statement of the open dataset afresh, without closing the
  // connection (which one without KeepConnection would do when its last
  // dataset closes). Throws DbError as open() does.
  void rerun();

 private:
  friend class SqlConnection;

  SqlConnection& requireConnection() const;
  StatementContext context(Firebird::ITransaction* transaction) const;
  std::string effectiveSql() const;
  // Closes the cursor and forgets the rows without telling the connection
  // (it is closing, or the dataset opens again at once).
  void closeRows();
  // Reads one row from the cursor into `row`; false at its end.
  bool readRow(data::Row& row);
  void readRest();

  SqlConnection* connection_ = nullptr;
  std::string commandText_;
  std::vector<data::Value> params_;
  bool schemaTables_ = false;
  OpenCursorLimit* cursorLimit_ = nullptr;
  // What open() throws in place of running the statement again, once it
  // has run without a result set (successfully or not).
  std::optional<DbError> ranWithoutResultSet_;
  std::optional<DbError> closedForRoom_;  // see closeForRoom()
  bool active_ = false;
  bool consumed_ = false;
  StatementShape shape_;
  std::unique_ptr<Cursor> cursor_;  // while open and not read through
  std::vector<data::Row> rows_;           // read ahead by rows(), not handed out
};

}  // namespace ostrel::db
