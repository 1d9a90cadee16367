/*
 * Runs a dataset's query through a Cursor on its connection and hands out the rows. open()
 * executes the statement, or the user-table list while SchemaTables is on, and keeps the cursor;
 * rows are then pulled one by one by readRow, buffered in rows_ by rows(), or moved out by
 * fetchRows, takeRows and consumeRows. Reaching the end drops the cursor, which commits, and lets
 * the connection release its attachment; close() also tells the connection, which may then detach.
 * Two remembered errors, one for a statement that ran without a result set and one for a dataset
 * closed for lack of room, make open() fail until the SQL or the parameters change.
 */
#include "platform/db/SqlDataSet.h"

#include <algorithm>
#include <iterator>

#include "platform/db/Cursor.h"
#include "platform/db/DbError.h"
#include "platform/db/FirebirdClient.h"
#include "platform/db/ParamList.h"
#include "platform/db/SqlConnection.h"
#include "platform/db/Statement.h"
#include "platform/db/Transaction.h"

namespace ostrel::db {

namespace {

// Lists user tables only (system flag 0, no views), numbered 1, 2, … in name order, with null
// catalog and schema and TABLE_TYPE 1 on every row.
constexpr const char* kTableListSql =
    "SELECT CAST(ROW_NUMBER() OVER (ORDER BY RDB$RELATION_NAME) AS INTEGER) AS RECNO,"
    " CAST(NULL AS VARCHAR(63)) AS CATALOG_NAME,"
    " CAST(NULL AS VARCHAR(63)) AS SCHEMA_NAME,"
    " TRIM(RDB$RELATION_NAME) AS TABLE_NAME,"
    " 1 AS TABLE_TYPE"
    " FROM RDB$RELATIONS"
    " WHERE COALESCE(RDB$SYSTEM_FLAG, 0) = 0 AND RDB$VIEW_BLR IS NULL"
    " ORDER BY RDB$RELATION_NAME";

}  // namespace

SqlDataSet::SqlDataSet(SqlConnection* connection) { setConnection(connection); }

SqlDataSet::~SqlDataSet() {
  close();
  if (connection_) connection_->unregisterDataSet(this);
}

void SqlDataSet::setConnection(SqlConnection* connection) {
  // Setting the same connection again neither closes the dataset nor registers it twice.
  if (connection == connection_) return;
  close();
  if (connection_) connection_->unregisterDataSet(this);
  connection_ = connection;
  if (connection_) connection_->registerDataSet(this);
}

void SqlDataSet::setCommandText(std::string sql) {
  close();
  commandText_ = std::move(sql);
  // New SQL or new parameters may run differently, so both remembered errors are forgotten.
  ranWithoutResultSet_.reset();
  closedForRoom_.reset();
}

void SqlDataSet::setParams(std::vector<data::Value> params) {
  close();
  params_ = std::move(params);
  ranWithoutResultSet_.reset();
  closedForRoom_.reset();
}

void SqlDataSet::setSchemaTables(bool on) {
  close();
  // The remembered errors stay; open() only ignores the no-result-set one while the table list is
  // on.
  schemaTables_ = on;
}

SqlConnection& SqlDataSet::requireConnection() const {
  if (connection_ == nullptr) throw DbError("dataset has no connection");
  return *connection_;
}

std::string SqlDataSet::effectiveSql() const {
  if (schemaTables_) return kTableListSql;
  if (commandText_.empty()) throw DbError("No SQL statement available");
  return commandText_;
}

int SqlDataSet::fieldIndex(const std::string& name) const {
  for (std::size_t i = 0; i < shape_.fields.size(); ++i)
    if (sameName(shape_.fields[i].name, name)) return static_cast<int>(i);
  return -1;
}

// Calls attachment(), so the connection must already be open.
StatementContext SqlDataSet::context(Firebird::ITransaction* transaction) const {
  return StatementContext{connection_->attachment(), transaction, connection_->dialect(),
                          ReadOptions{connection_->wideMemos(), connection_->trimChar()}};
}

void SqlDataSet::open() {
  if (active_) return;
  SqlConnection& conn = requireConnection();
  const std::string sql = effectiveSql();
  // A statement that ran without a result set is not run again. (The table
  // list stands in for it while that mode is on.)
  if (ranWithoutResultSet_ && !schemaTables_) throw *ranWithoutResultSet_;
  if (closedForRoom_) throw *closedForRoom_;
  conn.open();

  std::unique_ptr<Cursor> cursor;
  bool ranWithoutResultSet = false;
  try {
    // No transaction is passed: the Cursor starts its own from conn.tpb().
    cursor = std::make_unique<Cursor>(context(nullptr), conn.tpb(), sql,
                                      schemaTables_ ? std::vector<data::Value>{} : params_,
                                      &ranWithoutResultSet, cursorLimit_);
  } catch (const DbError& e) {
    conn.checkLost(e);
    // The dataset never became active, so the connection may detach or release its attachment.
    conn.dataSetClosed();
    // A write that failed while it ran does not run again either: a second
    // run could succeed at a time the client did not choose, and some
    // effects (generators, autonomous transactions) outlast a failed run.
    if (ranWithoutResultSet) ranWithoutResultSet_ = e;
    throw;
  }
  if (!cursor->hasRows()) {
    // The statement has run all the same, as a client that sends one
    // through a dataset expects; the dataset stays closed.
    conn.dataSetClosed();
    ranWithoutResultSet_ = DbError("The statement returned no result set.");
    throw *ranWithoutResultSet_;
  }
  // active_ is set only after the cursor exists and has rows.
  shape_ = cursor->shape();
  cursor_ = std::move(cursor);
  active_ = true;
}

// Does not call dataSetClosed(): the connection itself calls this from close() and checkLost().
void SqlDataSet::closeRows() {
  cursor_.reset();  // closes the result set and ends its transaction
  active_ = false;
  consumed_ = false;
  rows_.clear();
  rows_.shrink_to_fit();
  shape_ = {};
}

void SqlDataSet::close() {
  if (!active_) return;
  closeRows();
  if (connection_) connection_->dataSetClosed();
}

// On an error the rows are dropped and a lost attachment is handled; at the end the dataset stays
// active with its buffered rows while the attachment is released.
bool SqlDataSet::readRow(data::Row& row) {
  if (!cursor_) return false;
  try {
    if (cursor_->fetch(row)) return true;
  } catch (const DbError& e) {
    closeRows();
    if (connection_) {
      connection_->checkLost(e);
      connection_->dataSetClosed();
    }
    throw;
  }
  cursor_.reset();  // read through and committed
  if (connection_) connection_->releaseIfIdle();
  return false;
}

void SqlDataSet::readRest() {
  data::Row row;
  while (readRow(row)) rows_.push_back(std::move(row));
}

// Also true for a dataset that was never opened.
bool SqlDataSet::cursorAtEnd() const { return cursor_ == nullptr; }

void SqlDataSet::closeForRoom(const std::string& reason) {
  close();
  closedForRoom_ = DbError(reason);
}

const std::vector<data::Row>& SqlDataSet::rows() {
  readRest();
  return rows_;
}

std::size_t SqlDataSet::fetchRows(std::vector<data::Row>& out, std::size_t max) {
  if (!active_) throw DbError("Dataset not open");
  consumed_ = true;
  std::size_t added = 0;
  if (!rows_.empty()) {
    // Buffered rows go first; with 10 buffered and max 4, rows 1–4 move to `out` and 6 stay. When
    // `out` is empty and all fit, the whole vector is moved instead.
    const std::size_t n = std::min(max, rows_.size());
    if (out.empty() && n == rows_.size()) {
      out = std::move(rows_);
      rows_.clear();
    } else {
      out.insert(out.end(), std::make_move_iterator(rows_.begin()),
                 std::make_move_iterator(rows_.begin() + static_cast<std::ptrdiff_t>(n)));
      rows_.erase(rows_.begin(), rows_.begin() + static_cast<std::ptrdiff_t>(n));
    }
    added = n;
  }
  if (added < max && cursor_) {
    const std::size_t room = max - added;
    // The cap keeps a huge `max` from reserving memory for rows that may never come.
    if (room <= 65536) out.reserve(out.size() + room);
    data::Row row;
    while (added < max && readRow(row)) {
      out.push_back(std::move(row));
      ++added;
    }
  }
  return added;
}

std::vector<data::Row> SqlDataSet::takeRows() {
  readRest();
  std::vector<data::Row> rows = std::move(rows_);
  close();
  return rows;
}

// closeRows() rather than close(), so the connection is not detached between the two runs.
void SqlDataSet::rerun() {
  closeRows();
  open();
}

std::vector<data::Row> SqlDataSet::consumeRows() {
  if (!active_) throw DbError("Dataset not open");
  // A second call runs the query again, so each call returns the full result.
  if (consumed_) rerun();
  readRest();
  consumed_ = true;
  return std::move(rows_);
}

std::int64_t SqlDataSet::execSql() {
  close();
  SqlConnection& conn = requireConnection();
  if (commandText_.empty()) throw DbError("No SQL statement available");
  // Runs in the connection's own committed transaction; the table-list mode is not used here.
  return conn.execute(commandText_, params_);
}

StatementShape SqlDataSet::describe() {
  if (active_) return shape_;
  SqlConnection& conn = requireConnection();
  const std::string sql = effectiveSql();
  conn.open();
  try {
    Transaction tra(conn.attachment(), conn.tpb());
    StatementShape shape = describeStatement(context(tra.get()), sql);
    tra.commit();
    // The attachment is released on success and on failure, since no cursor keeps it.
    conn.releaseIfIdle();
    return shape;
  } catch (const DbError& e) {
    conn.checkLost(e);
    conn.releaseIfIdle();
    throw;
  }
}

}  // namespace ostrel::db
