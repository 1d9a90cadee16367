/*
 * Runs one statement in a transaction owned by the cursor and streams its rows through a reusable
 * message buffer that the result reader decodes. The constructor takes a place of the limit,
 * prepares the statement, and either executes and commits at once or opens a result set. Each
 * fetch ends in one of two ways: close() commits at the end of the rows, and abandon() rolls back
 * when something fails. Both share releaseResultSet() and giveBackPlace(), and both leave
 * transaction_ null, which marks the cursor finished.
 */
#include "platform/db/Cursor.h"

#include "platform/db/InputMessage.h"
#include "platform/db/OpenCursorLimit.h"

namespace ostrel::db {

Cursor::Cursor(const StatementContext& context, const std::vector<unsigned char>& tpb,
               const std::string& sql, const std::vector<data::Value>& params, bool* ranWithoutResultSet,
               OpenCursorLimit* limit)
    : context_(context) {
  // place_ is set only after acquire() succeeds, so a refused acquire never releases a place it
  // did not take.
  if (limit != nullptr) {
    limit->acquire();
    place_ = limit;
  }
  auto* st = status_.get();
  try {
    transaction_ = std::make_unique<Transaction>(context.attachment, tpb);
    // The statement is prepared, bound and executed in the cursor's own transaction through this
    // context.
    context_.transaction = transaction_->get();
    fb::translate([&] {
      statement_ = prepareStatement(context_, st, sql);
      fb::Ref<Firebird::IMessageMetadata> in(statement_->getInputMetadata(st));
      InputMessage input(in.get(), params, context_.attachment, context_.transaction);
      if ((statement_->getFlags(st) & Firebird::IStatement::FLAG_HAS_CURSOR) == 0) {
        if (ranWithoutResultSet) *ranWithoutResultSet = true;
        executePrepared(context_, st, statement_.get(), input.metadata(), input.buffer(), nullptr, nullptr);
        return;
      }
      output_.reset(statement_->getOutputMetadata(st));
      reader_ = std::make_unique<ResultReader>(output_.get(), context_.read);
      // fetchNext writes each row into this one buffer, which is sized to the reader's message.
      message_.resize(reader_->messageLength());
      resultSet_.reset(statement_->openCursor(st, context_.transaction, input.metadata(),
                                              input.buffer(), reader_->metadata(), 0));
    });
  } catch (...) {
    // Any failure during prepare or execute rolls back and frees the place before rethrowing.
    abandon();
    throw;
  }
  if (reader_) {
    shape_.fields = reader_->fields();
    shape_.origins = reader_->origins();
  } else {
    statement_.reset();
    try {
      // A failed commit goes through abandon(), so the place is still given back.
      transaction_->commit();
    } catch (...) {
      abandon();
      throw;
    }
    transaction_.reset();
    giveBackPlace();
  }
}

Cursor::~Cursor() { close(); }

bool Cursor::fetch(data::Row& row) {
  // resultSet_ is empty once the rows are read through or the cursor is closed, so a later call
  // returns false and does nothing else.
  if (!resultSet_) return false;
  try {
    auto* st = status_.get();
    const int rc = fb::translate([&] { return resultSet_->fetchNext(st, message_.data()); });
    if (rc == Firebird::IStatus::RESULT_OK) {
      reader_->read(message_.data(), row, context_.attachment, context_.transaction);
      return true;
    }
  } catch (...) {
    abandon();
    throw;
  }
  // Any result other than RESULT_OK, including the end of the data, commits the transaction.
  close();
  return false;
}

void Cursor::releaseResultSet() noexcept {
  if (resultSet_) {
    try {
      fb::Status status;
      resultSet_->close(status.get());
      resultSet_.detach();  // close() released it
    } catch (const Firebird::FbException&) {
      resultSet_.reset();
    }
  }
  statement_.reset();
}

void Cursor::close() noexcept {
  // A null transaction means the cursor has already finished, so the destructor does nothing after
  // a fetch has reached the end.
  if (!transaction_) return;
  releaseResultSet();
  try {
    transaction_->commit();
  } catch (const DbError&) {
    transaction_->rollback();
  }
  transaction_.reset();
  giveBackPlace();
}

void Cursor::abandon() noexcept {
  releaseResultSet();
  if (transaction_) transaction_->rollback();
  transaction_.reset();
  giveBackPlace();
}

void Cursor::giveBackPlace() noexcept {
  // place_ is cleared, so each place is released at most once however often this runs.
  if (place_ != nullptr) place_->release();
  place_ = nullptr;
}

}  // namespace ostrel::db
