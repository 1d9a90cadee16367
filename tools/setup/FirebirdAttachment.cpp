#include "tools/setup/FirebirdAttachment.h"

#include <cstdlib>
#include <utility>

#include "platform/db/DatabaseFile.h"
#include "platform/db/DbError.h"
#include "platform/db/SqlConnection.h"
#include "platform/db/SqlDataSet.h"
#include "tools/setup/SetupError.h"

namespace fs = std::filesystem;

namespace ostrel::setup {

namespace {

[[noreturn]] void rethrow(const std::string& context, const db::DbError& e) {
  throw SetupError(SetupError::Kind::Firebird, context + ": " + e.what());
}

std::vector<data::Value> values(const std::vector<SqlText>& params) {
  std::vector<data::Value> out;
  out.reserve(params.size());
  for (const SqlText& p : params) out.push_back(p ? data::Value(*p) : data::Value(data::Null{}));
  return out;
}

}  // namespace

FirebirdAttachment::FirebirdAttachment(std::unique_ptr<db::SqlConnection> connection, fs::path file)
    : connection_(std::move(connection)), file_(std::move(file)) {}

FirebirdAttachment::FirebirdAttachment(FirebirdAttachment&& other) noexcept = default;
FirebirdAttachment& FirebirdAttachment::operator=(FirebirdAttachment&& other) noexcept = default;

FirebirdAttachment::~FirebirdAttachment() {
  if (connection_) connection_->close();
}

FirebirdAttachment FirebirdAttachment::create(const fs::path& file, const DatabaseLogin& login) {
  try {
    db::createDatabase({file.string(), "UTF8", 8192, login.user, login.password});
  } catch (const db::DbError& e) {
    rethrow("cannot create database " + file.string(), e);
  }
  return attach(file, login);
}

FirebirdAttachment FirebirdAttachment::attach(const fs::path& file, const DatabaseLogin& login) {
  auto connection = std::make_unique<db::SqlConnection>(file.filename().string());
  connection->setParams({{"Database", file.string()},
                         {"User_Name", login.user},
                         {"Password", login.password},
                         {"ServerCharSet", "UTF8"}});
  try {
    connection->open();
  } catch (const db::DbError& e) {
    rethrow("cannot open database " + file.string(), e);
  }
  return FirebirdAttachment(std::move(connection), file);
}

void FirebirdAttachment::execute(const std::string& sql, const std::vector<SqlText>& params) {
  try {
    connection_->execute(sql, values(params));
  } catch (const db::DbError& e) {
    rethrow(file_.string(), e);
  }
}

std::vector<SqlRow> FirebirdAttachment::query(const std::string& sql, const std::vector<SqlText>& params) {
  std::vector<SqlRow> rows;
  try {
    db::SqlDataSet dataSet(connection_.get());
    dataSet.setCommandText(sql);
    dataSet.setParams(values(params));
    dataSet.open();
    for (const data::Row& row : dataSet.takeRows()) {
      SqlRow& out = rows.emplace_back();
      out.reserve(row.size());
      for (const data::Value& v : row) out.push_back(data::isNull(v) ? SqlText() : SqlText(data::valueToText(v)));
    }
  } catch (const db::DbError& e) {
    rethrow(file_.string(), e);
  }
  return rows;
}

void FirebirdAttachment::detach() {
  if (!connection_) return;
  try {
    connection_->close();
  } catch (const db::DbError& e) {
    rethrow("cannot close database " + file_.string(), e);
  }
  connection_.reset();
}

std::string defaultSysdbaPassword() {
  const char* fromEnvironment = std::getenv("OSTREL_SYSDBA_PASSWORD");
  if (fromEnvironment != nullptr && *fromEnvironment != '\0') return fromEnvironment;
  return "masterkey";
}

}  // namespace ostrel::setup
