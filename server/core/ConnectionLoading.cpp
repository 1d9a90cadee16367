#include "server/core/ConnectionLoading.h"

#include <exception>

#include "platform/text/ConnectionFile.h"
#include "server/core/Secrets.h"
#include "server/core/ServerGlobals.h"

namespace ostrel::methods {

db::ParamList designTimeParams() {
  return {{"DriverName", "Firebird"},     {"Database", "database.fdb"},
          {"User_Name", "sysdba"},        {"Password", ""},
          {"SQLDialect", "3"},            {"IsolationLevel", "ReadCommitted"},
          {"WaitOnLocks", "True"},        {"CommitRetain", "False"},
          {"BlobSize", "-1"},             {"TrimChar", "False"}};
}

void loadConnectionFile(db::SqlConnection& connection, const std::string& section,
                        const std::string& path, const db::ParamList& designTime) {
  try {
    if (connection.connectionName() != section) connection.setConnectionName(section);
    if (auto entries = text::loadConnectionSection(path, section)) {
      db::ParamList params = designTime;
      for (const auto& entry : *entries) params.set(entry.key, entry.value);
      connection.setParams(std::move(params));
    }
    connection.setParam("User_Name", kDbUser);
    connection.setParam("Password", DatabasePassword());
  } catch (const std::exception&) {
    // The connect goes ahead with the parameters the connection holds.
  }
}

}  // namespace ostrel::methods
