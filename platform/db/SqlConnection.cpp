#include "platform/db/SqlConnection.h"

#include <algorithm>

#include "platform/db/DbError.h"
#include "platform/db/Statement.h"
#include "platform/db/SqlDataSet.h"
#include "platform/db/Transaction.h"

namespace ostrel::db {

SqlConnection::SqlConnection(std::string connectionName) : name_(std::move(connectionName)) {}

SqlConnection::~SqlConnection() {
  close();
  for (SqlDataSet* ds : dataSets_) ds->connection_ = nullptr;
}

void SqlConnection::open() {
  if (connected()) return;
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
    attachment_.reset(fb::provider()->attachDatabase(st, database.c_str(), dpb->getBufferLength(st),
                                                     dpb->getBuffer(st)));
  });

  dialect_ = static_cast<unsigned>(dialect);
  tpb_ = makeTpb(params_.value("IsolationLevel", "ReadCommitted"),
                 params_.boolValue("WaitOnLocks", true));
  wideMemos_ = params_.boolValue("UseUnicode", false) || sameName(charSet, "UTF8");
  trimChar_ = params_.boolValue("TrimChar", false);
}

void SqlConnection::close() {
  for (SqlDataSet* ds : dataSets_) ds->closeRows();
  detach();
}

void SqlConnection::detach() noexcept {
  if (!attachment_) return;
  fb::Status status;
  auto* st = status.get();
  try {
    attachment_->detach(st);
    attachment_.detach();  // detach() released it
  } catch (const Firebird::FbException&) {
    attachment_.reset();
  }
}

void SqlConnection::executeDirect(const std::string& sql) {
  open();
  try {
    Transaction tra(attachment(), tpb_);
    fb::Status status;
    auto* st = status.get();
    fb::translate([&] {
      attachment()->execute(st, tra.get(), static_cast<unsigned>(sql.size()), sql.c_str(), dialect_,
                            nullptr, nullptr, nullptr, nullptr);
    });
    tra.commit();
  } catch (const DbError& e) {
    checkLost(e);
    throw;
  }
}

std::int64_t SqlConnection::execute(const std::string& sql, const std::vector<Value>& params) {
  open();
  try {
    Transaction tra(attachment(), tpb_);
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
  try {
    Transaction tra(attachment(), tpb_);
    StatementContext ctx{attachment(), tra.get(), dialect_, ReadOptions{wideMemos_, trimChar_}};
    std::vector<std::int64_t> affected;
    affected.reserve(statements.size());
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
  if (keepConnection_ || !connected()) return;
  const bool anyOpen =
      std::any_of(dataSets_.begin(), dataSets_.end(), [](SqlDataSet* ds) { return ds->active(); });
  if (!anyOpen) detach();
}

void SqlConnection::checkLost(const DbError& error) {
  if (fb::isConnectionLost(error)) {
    for (SqlDataSet* ds : dataSets_) ds->closeRows();
    attachment_.reset();
  }
}

}  // namespace ostrel::db
