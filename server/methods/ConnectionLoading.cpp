#include "server/methods/ConnectionLoading.h"

#include <exception>
#include <functional>

#include "platform/text/ConnectionFile.h"
#include "server/methods/AccountEngines.h"
#include "server/methods/Secrets.h"
#include "server/methods/ServerGlobals.h"

namespace ostrel::methods {

db::ParamList designTimeParams() {
  return {{"DriverName", "Firebird"},     {"Database", "database.fdb"},
          {"User_Name", "sysdba"},        {"Password", ""},
          {"SQLDialect", "3"},            {"IsolationLevel", "ReadCommitted"},
          {"WaitOnLocks", "True"},        {"CommitRetain", "False"},
          {"BlobSize", "-1"},             {"TrimChar", "False"}};
}

namespace {

void loadWithPassword(db::SqlConnection& connection, const std::string& section, const std::string& path,
                      const std::function<std::string()>& password, const db::ParamList& designTime) {
  try {
    if (connection.connectionName() != section) connection.setConnectionName(section);
    if (auto entries = text::loadConnectionSection(path, section)) {
      db::ParamList params = designTime;
      for (const auto& entry : *entries) params.set(entry.key, entry.value);
      connection.setParams(std::move(params));
    }
    connection.setParam("User_Name", kDbUser);
    connection.setParam("Password", password());
  } catch (const std::exception&) {
    // The connect goes ahead with the parameters the connection holds.
  }
}

}  // namespace

void loadConnectionFile(db::SqlConnection& connection, const std::string& section, const std::string& path,
                        const db::ParamList& designTime) {
  loadWithPassword(connection, section, path, DatabasePassword, designTime);
}

void loadConnectionFile(db::SqlConnection& connection, const std::string& section, const std::string& path,
                        const Folders& f, const db::ParamList& designTime) {
  loadWithPassword(connection, section, path, [&] { return DatabasePasswordFor(f); }, designTime);
}

}  // namespace ostrel::methods
