#include "platform/db/Statement.h"

#include "platform/db/FirebirdClient.h"
#include "platform/db/InputMessage.h"
#include "platform/db/Transaction.h"

namespace ostrel::db {

fb::Ref<Firebird::IStatement> prepareStatement(const StatementContext& ctx, Firebird::ThrowStatusWrapper* st,
                                               const std::string& sql) {
  fb::Ref<Firebird::IStatement> stmt(ctx.attachment->prepare(
      st, ctx.transaction, static_cast<unsigned>(sql.size()), sql.c_str(), ctx.dialect,
      Firebird::IStatement::PREPARE_PREFETCH_METADATA));
  switch (stmt->getType(st)) {
    case isc_info_sql_stmt_commit:
    case isc_info_sql_stmt_rollback:
    case isc_info_sql_stmt_start_trans:
      throw DbError(
          "Transaction control statements (COMMIT, ROLLBACK, SET TRANSACTION) are not accepted: "
          "every statement runs in a transaction of its own that the server commits.");
    default:
      return stmt;
  }
}

void executePrepared(const StatementContext& ctx, Firebird::ThrowStatusWrapper* st,
                     Firebird::IStatement* statement, Firebird::IMessageMetadata* inMetadata,
                     void* inBuffer, Firebird::IMessageMetadata* outMetadata, void* outBuffer) {
  Firebird::ITransaction* returned =
      statement->execute(st, ctx.transaction, inMetadata, inBuffer, outMetadata, outBuffer);
  keepTransaction(ctx.transaction, returned);
}

StatementResult runStatement(const StatementContext& ctx, const std::string& sql,
                             const std::vector<data::Value>& params) {
  StatementResult result;
  fb::Status status;
  auto* st = status.get();
  fb::translate([&] {
    auto stmt = prepareStatement(ctx, st, sql);
    fb::Ref<Firebird::IMessageMetadata> in(stmt->getInputMetadata(st));
    InputMessage input(in.get(), params, ctx.attachment, ctx.transaction);
    if ((stmt->getFlags(st) & Firebird::IStatement::FLAG_HAS_CURSOR) == 0) {
      fb::Ref<Firebird::IMessageMetadata> out(stmt->getOutputMetadata(st));
      if (out && out->getCount(st) > 0) {
        // INSERT ... RETURNING, EXECUTE PROCEDURE: one row of output values.
        ResultReader reader(out.get(), ctx.read);
        std::vector<unsigned char> message(reader.messageLength());
        executePrepared(ctx, st, stmt.get(), input.metadata(), input.buffer(), reader.metadata(),
                        message.data());
        result.rows.emplace_back();
        reader.read(message.data(), result.rows.back(), ctx.attachment, ctx.transaction);
        result.shape.fields = reader.fields();
        result.shape.origins = reader.origins();
      } else {
        executePrepared(ctx, st, stmt.get(), input.metadata(), input.buffer(), nullptr, nullptr);
      }
      result.affected = static_cast<std::int64_t>(stmt->getAffectedRecords(st));
      return;
    }
    result.hasCursor = true;
    fb::Ref<Firebird::IMessageMetadata> out(stmt->getOutputMetadata(st));
    ResultReader reader(out.get(), ctx.read);
    std::vector<unsigned char> message(reader.messageLength());
    fb::Ref<Firebird::IResultSet> cursor(
        stmt->openCursor(st, ctx.transaction, input.metadata(), input.buffer(), reader.metadata(), 0));
    result.rows.reserve(256);
    while (cursor->fetchNext(st, message.data()) == Firebird::IStatus::RESULT_OK) {
      result.rows.emplace_back();
      reader.read(message.data(), result.rows.back(), ctx.attachment, ctx.transaction);
    }
    cursor->close(st);
    cursor.detach();  // close() released it
    result.shape.fields = reader.fields();
    result.shape.origins = reader.origins();
  });
  return result;
}

StatementShape describeStatement(const StatementContext& ctx, const std::string& sql) {
  StatementShape shape;
  fb::Status status;
  auto* st = status.get();
  fb::translate([&] {
    auto stmt = prepareStatement(ctx, st, sql);
    fb::Ref<Firebird::IMessageMetadata> out(stmt->getOutputMetadata(st));
    ResultReader reader(out.get(), ctx.read);
    shape.fields = reader.fields();
    shape.origins = reader.origins();
  });
  return shape;
}

void executeStatement(const StatementContext& ctx, const std::string& sql) {
  fb::Status status;
  auto* st = status.get();
  fb::translate([&] {
    auto stmt = prepareStatement(ctx, st, sql);
    executePrepared(ctx, st, stmt.get(), nullptr, nullptr, nullptr, nullptr);
  });
}

}  // namespace ostrel::db
