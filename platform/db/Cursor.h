#pragma once
// An open result set in a transaction of its own, read one row at a time.
//
// The constructor starts the transaction, prepares and executes the
// statement: errors the database raises there are thrown at once. A
// statement without a result set is executed and committed right away
// (hasRows() is false). Otherwise rows are fetched on demand; reading past
// the last row closes the result set and commits. A failed read rolls the
// transaction back and throws DbError. Closing before the end closes the
// result set and commits, so that a selectable procedure's work stands as
// it would had every row been read.
//
// Given an OpenCursorLimit, the cursor holds a place of it from its
// construction until it finishes; when none is free, the constructor
// throws that limit's DbError before anything runs.

#include <firebird/Interface.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/data/DataPacket.h"
#include "platform/data/Value.h"
#include "platform/db/FirebirdClient.h"
#include "platform/db/ResultReader.h"
#include "platform/db/Statement.h"
#include "platform/db/Transaction.h"

namespace ostrel::db {

class OpenCursorLimit;

class Cursor {
 public:
  // When given, `*ranWithoutResultSet` is set just before a statement
  // without a result set is executed, so the caller knows it even when the
  // execution throws.
  Cursor(const StatementContext& context, const std::vector<unsigned char>& tpb, const std::string& sql,
         const std::vector<data::Value>& params, bool* ranWithoutResultSet = nullptr, OpenCursorLimit* limit = nullptr);
  ~Cursor();
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;

  bool hasRows() const { return reader_ != nullptr; }
  // The result columns; empty without a result set.
  const StatementShape& shape() const { return shape_; }

  // Reads the next row into `row`; false once the rows are read through
  // (the transaction is committed then). Throws DbError; the cursor is
  // closed and its transaction rolled back.
  bool fetch(data::Row& row);
  // True once the rows are read through or the cursor is closed.
  bool finished() const { return !transaction_; }

  // Closes the result set and commits (rolls back when the commit fails).
  void close() noexcept;

 private:
  void releaseResultSet() noexcept;
  void abandon() noexcept;
  void giveBackPlace() noexcept;

  StatementContext context_;
  fb::Status status_;
  std::unique_ptr<Transaction> transaction_;
  fb::Ref<Firebird::IStatement> statement_;
  fb::Ref<Firebird::IMessageMetadata> output_;
  fb::Ref<Firebird::IResultSet> resultSet_;
  std::unique_ptr<ResultReader> reader_;
  std::vector<unsigned char> message_;
  StatementShape shape_;
  OpenCursorLimit* place_ = nullptr;  // the limit whose place this holds
};

}  // namespace ostrel::db
