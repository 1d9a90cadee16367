#include "server/container/ConnectionFiles.h"

#include <exception>

#include "platform/text/ConnectionFile.h"
#include "server/methods/Secrets.h"
#include "server/methods/ServerGlobals.h"

namespace ostrel::container {

db::ParamList designTimeConnectionParams() {
  return {{"DriverName", "Firebird"},     {"Database", "database.fdb"},
          {"User_Name", "sysdba"},        {"Password", ""},
          {"SQLDialect", "3"},            {"IsolationLevel", "ReadCommitted"},
          {"WaitOnLocks", "True"},        {"CommitRetain", "False"},
          {"BlobSize", "-1"},             {"TrimChar", "False"}};
}

void loadConnectionFile(db::SqlConnection& connection, const std::string& section,
                        const std::string& path) {
  try {
    if (connection.connectionName() != section) connection.setConnectionName(section);
    if (auto entries = text::loadConnectionSection(path, section)) {
      for (const auto& entry : *entries) connection.setParam(entry.key, entry.value);
    }
    connection.setParam("User_Name", methods::kDbUser);
    connection.setParam("Password", methods::DatabasePassword());
  } catch (const std::exception&) {
    // A connection file that cannot be used shows as the connect's failure.
  }
}

}  // namespace ostrel::container
