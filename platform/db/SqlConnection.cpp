/*
 * Connects a named SqlConnection to Firebird and runs its one-shot statements. open() builds the
 * attach parameters (DPB) once, keys the AttachmentPool by database and those bytes, and counts
 * itself as a user of that key; attachment() then takes an idle pooled attachment or attaches
 * anew, with a run-time watch for server work. Each execute call starts a transaction from tpb(),
 * commits, and through ReleaseWhenDone hands the attachment back unless a dataset cursor or
 * SqlTransaction still needs it. Failures go through checkLost, which swaps a read-only refusal
 * for the write gate's text and drops a lost attachment together with the pooled ones of its key.
 */
#include "platform/db/SqlConnection.h"

#include <algorithm>
#include <utility>

#include "platform/db/AttachmentPool.h"
#include "platform/db/AttachmentWatch.h"
#include "platform/db/DbError.h"
#include "platform/db/FirebirdClient.h"
#include "platform/db/Statement.h"
#include "platform/db/SqlDataSet.h"
#include "platform/db/Transaction.h"

namespace ostrel::db {

// Gives the connection's attachment back once a statement is over, whether
// it succeeded or failed (after the statement's transaction has ended).
struct SqlConnection::ReleaseWhenDone {
  explicit ReleaseWhenDone(SqlConnection& c) : connection(c) {}
  ~ReleaseWhenDone() { connection.releaseIfIdle(); }
  SqlConnection& connection;
};

SqlConnection::SqlConnection(std::string connectionName) : name_(std::move(connectionName)) {}

// close() runs first, while the datasets can still reach this connection; clearing their back
// pointers afterwards keeps their own destructors from unregistering with a connection that is
// gone.
SqlConnection::~SqlConnection() {
  close();
  for (SqlDataSet* ds : dataSets_) ds->connection_ = nullptr;
}

void SqlConnection::open() {
  if (open_) return;
  // The hook may replace the parameters, so every parameter is read after it.
  if (beforeConnect_) beforeConnect_(*this);

  const std::string database = params_.value("Database");
  if (database.empty()) throw DbError("connection '" + name_ + "' has no Database parameter");
  const std::string charSet = params_.value("ServerCharSet");
  const int dialect = params_.intValue("SQLDialect", 3);

  fb::Status status;
  auto* st = status.get();
  fb::translate([&] {
    fb::Ref<Firebird::IXpbBuilder> dpb(
        fb::util()->getXpbBuilder(st, Firebird::IXpbBuilder::DPB, nullptr, 0));
    dpb->insertInt(st, isc_dpb_sql_dialect, dialect);
    if (auto user = params_.value("User_Name"); !user.empty())
      dpb->insertString(st, isc_dpb_user_name, user.c_str());
    if (auto password = params_.value("Password"); !password.empty())
      dpb->insertString(st, isc_dpb_password, password.c_str());
    if (auto role = params_.value("RoleName"); !role.empty())
      dpb->insertString(st, isc_dpb_sql_role_name, role.c_str());
    if (!charSet.empty()) dpb->insertString(st, isc_dpb_lc_ctype, charSet.c_str());
    // Server work adds no-trigger and connect-timeout entries, so its pool key differs from that
    // of an ordinary connection to the same database.
    if (serverWork_) {
      dpb->insertInt(st, isc_dpb_no_db_triggers, 1);
      dpb->insertInt(st, isc_dpb_connect_timeout, static_cast<int>(limits_.connectTimeout.count()));
    }
    const unsigned char* bytes = dpb->getBuffer(st);
    // The bytes are copied out before the builder's Ref ends with the lambda.
    dpb_.assign(bytes, bytes + dpb->getBufferLength(st));
  });
  database_ = database;
  // The key is the database path, a NUL, then the DPB bytes: attachments are shared only between
  // connections whose path and every attach parameter (user, password, role, character set,
  // dialect, server-work entries) match.
  poolKey_ = database_;
  poolKey_.push_back('\0');
  poolKey_.append(dpb_.begin(), dpb_.end());

  AttachmentPool::instance().addUser(poolKey_);
  // attachment() refuses unless open_ is set, so it is set before the first attach; on failure
  // detach() undoes both open_ and the pool user count.
  open_ = true;
  try {
    attachment();
  } catch (...) {
    detach();
    throw;
  }

  // Dialect, transaction parameters and read options are kept only once an attach has succeeded.
  dialect_ = static_cast<unsigned>(dialect);
  // Server work ignores IsolationLevel and WaitOnLocks and always waits on locks at most
  // lockTimeout seconds.
  tpb_ = serverWork_ ? makeLockingTpb(static_cast<int>(limits_.lockTimeout.count()))
                    : makeTpb(params_.value("IsolationLevel", "ReadCommitted"), params_.boolValue("WaitOnLocks", true));
  wideMemos_ = params_.boolValue("UseUnicode", false) || sameName(charSet, "UTF8");
  trimChar_ = params_.boolValue("TrimChar", false);
}

Firebird::IAttachment* SqlConnection::attachment() {
  // An attachment still held for a cursor or transaction serves the next statement as well.
  if (attachment_) return attachment_;
  if (!open_) throw DbError("connection '" + name_ + "' is not open");
  if (Firebird::IAttachment* idle = AttachmentPool::instance().take(poolKey_)) {
    attachment_ = idle;
  } else {
    attachment_ = attachDatabase(database_, dpb_);
  }
  watchAttachment();
  return attachment_;
}

void SqlConnection::setServerWork(const ServerWorkLimits& limits) {
  serverWork_ = true;
  limits_ = limits;
}

void SqlConnection::watchAttachment() {
  // The deadline counts from the moment the attachment is taken; the watch_ check keeps a second
  // call from starting another watch.
  if (serverWork_ && watch_ == 0)
    watch_ = AttachmentWatch::instance().watch(attachment_, AttachmentWatch::Clock::now() + limits_.runTime);
}

void SqlConnection::unwatchAttachment() noexcept {
  if (watch_ != 0) AttachmentWatch::instance().unwatch(std::exchange(watch_, 0));
}

void SqlConnection::close() {
  // Cursors are closed before the attachment they run on is given up.
  for (SqlDataSet* ds : dataSets_) ds->closeRows();
  detach();
}

void SqlConnection::detach() noexcept {
  if (!open_) return;
  // Clearing open_ first makes a second detach() a no-op.
  open_ = false;
  unwatchAttachment();
  // After the last close of its key the pool detaches it.
  Firebird::IAttachment* held = std::exchange(attachment_, nullptr);
  AttachmentPool::instance().removeUser(poolKey_);
  AttachmentPool::instance().give(poolKey_, held);
}

void SqlConnection::releaseIfIdle() noexcept {
  // The attachment stays while a SqlTransaction or any dataset's open cursor still uses it.
  if (!attachment_ || transactions_ > 0) return;
  for (const SqlDataSet* ds : dataSets_)
    if (ds->cursor_) return;
  unwatchAttachment();
  AttachmentPool::instance().give(poolKey_, std::exchange(attachment_, nullptr));
}

void SqlConnection::transactionEnded() {
  --transactions_;
  releaseIfIdle();
}

void SqlConnection::executeDirect(const std::string& sql) {
  open();
  // Declared before the Transaction, so it is destroyed after it: the attachment goes back only
  // once the transaction has been committed or has ended on an error.
  const ReleaseWhenDone release(*this);
  try {
    Transaction tra(attachment(), tpb());
    // No read options: this statement returns no rows.
    executeStatement(StatementContext{attachment(), tra.get(), dialect_, {}}, sql);
    tra.commit();
  } catch (const DbError& e) {
    checkLost(e);
    throw;
  }
}

std::int64_t SqlConnection::execute(const std::string& sql, const std::vector<data::Value>& params) {
  open();
  const ReleaseWhenDone release(*this);
  try {
    Transaction tra(attachment(), tpb());
    StatementContext ctx{attachment(), tra.get(), dialect_, ReadOptions{wideMemos_, trimChar_}};
    const StatementResult result = runStatement(ctx, sql, params);
    tra.commit();
    return result.affected;
  } catch (const DbError& e) {
    checkLost(e);
    throw;
  }
}

std::vector<std::int64_t> SqlConnection::executeAll(const std::vector<BoundStatement>& statements) {
  open();
  const ReleaseWhenDone release(*this);
  try {
    Transaction tra(attachment(), tpb());
    StatementContext ctx{attachment(), tra.get(), dialect_, ReadOptions{wideMemos_, trimChar_}};
    std::vector<std::int64_t> affected;
    affected.reserve(statements.size());
    // A throw here skips the commit, so none of the statements takes effect.
    for (const BoundStatement& statement : statements)
      affected.push_back(runStatement(ctx, statement.sql, statement.params).affected);
    tra.commit();
    return affected;
  } catch (const DbError& e) {
    checkLost(e);
    throw;
  }
}

void SqlConnection::registerDataSet(SqlDataSet* dataSet) { dataSets_.push_back(dataSet); }

void SqlConnection::unregisterDataSet(SqlDataSet* dataSet) { std::erase(dataSets_, dataSet); }

void SqlConnection::dataSetClosed() {
  if (!open_) return;
  // Without KeepConnection, the close of the last active dataset detaches the whole connection;
  // otherwise only the attachment is released.
  if (!keepConnection_) {
    const bool anyOpen =
        std::any_of(dataSets_.begin(), dataSets_.end(), [](SqlDataSet* ds) { return ds->active(); });
    if (!anyOpen) {
      detach();
      return;
    }
  }
  releaseIfIdle();
}

std::vector<unsigned char> SqlConnection::tpb() {
  // The gate is asked at every transaction start and its answer kept, so checkLost knows whether
  // this transaction began read only.
  writeRefusal_ = writeGate_ ? writeGate_() : std::string();
  if (writeRefusal_.empty()) return tpb_;
  return readOnlyTpb(tpb_);
}

void SqlConnection::checkLost(const DbError& error) {
  // The refusal text replaces the database error only when the transaction was started read only
  // because of the gate.
  if (!writeRefusal_.empty() && fb::isReadOnlyRefusal(error)) throw DbError(writeRefusal_);
  if (fb::isConnectionLost(error)) {
    for (SqlDataSet* ds : dataSets_) ds->closeRows();
    // The idle attachments of the same key went the same way.
    unwatchAttachment();
    // A lost attachment is released, never returned to the pool; detach() then closes the
    // connection, so the next open() runs BeforeConnect and attaches again.
    if (attachment_) std::exchange(attachment_, nullptr)->release();
    AttachmentPool::instance().discard(poolKey_);
    detach();
  }
}

}  // namespace ostrel::db
