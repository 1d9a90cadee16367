/*
 * Fills a connection's parameters from one section of its connection file, taking only
 * driver-tuning keys from the file, then overwrites the database, user and password with the
 * server's own values. Both loadConnectionFile overloads go through loadWithPassword and differ
 * only in where the password comes from; the password callable runs last, after every other
 * parameter is set. The remaining helpers build database paths from folders and file names.
 */
#include "server/core/ConnectionLoading.h"

#include <algorithm>
#include <array>
#include <exception>
#include <functional>

#include "platform/fs/FileNames.h"
#include "platform/text/ConnectionFile.h"
#include "server/core/AccountEngines.h"
#include "server/core/ProgramFolder.h"
#include "server/core/Secrets.h"
#include "server/core/ServerGlobals.h"

namespace ostrel::methods {

namespace {

constexpr std::array<std::string_view, 10> kConnectionFileKeys = {
    "DriverName", "SQLDialect", "ServerCharSet", "IsolationLevel", "WaitOnLocks",
    "CommitRetain", "BlobSize", "TrimChar", "UseUnicode", "EnableMemos"};

// A key counts when db::sameName matches it against any entry of kConnectionFileKeys.
bool isConnectionFileKey(std::string_view key) {
  return std::any_of(kConnectionFileKeys.begin(), kConnectionFileKeys.end(),
                     [&](std::string_view allowed) { return db::sameName(key, allowed); });
}

void loadWithPassword(db::SqlConnection& connection, const std::string& section, const std::string& path,
                      const std::string& database, const std::function<std::string()>& password,
                      const db::ParamList& designTime) {
  try {
    if (connection.connectionName() != section) connection.setConnectionName(section);
    // When the section is read, the parameters start again from designTime, so keys left by an
    // earlier load that the file no longer holds do not survive; keys outside the allowed list are
    // dropped.
    if (auto entries = text::loadConnectionSection(path, section)) {
      db::ParamList params = designTime;
      for (const auto& entry : *entries)
        if (isConnectionFileKey(entry.key)) params.set(entry.key, entry.value);
      connection.setParams(std::move(params));
    }
  } catch (const std::exception&) {
    // An unreadable file leaves the parameters the connection holds.
  }
  // These follow the try block so the server's own values apply whether or not the file was read,
  // over whatever designTime or the previous parameters held.
  connection.params().remove("RoleName");
  connection.setParam("Database", database);
  connection.setParam("User_Name", kDbUser);
  // A password that cannot be had (an engine that does not start) fails
  // the connect that follows, with the reason.
  connection.setParam("Password", password());
}

}  // namespace

db::ParamList designTimeParams() {
  return {{"DriverName", "Firebird"},     {"Database", "database.fdb"},
          {"User_Name", "sysdba"},        {"Password", ""},
          {"SQLDialect", "3"},            {"IsolationLevel", "ReadCommitted"},
          {"WaitOnLocks", "True"},        {"CommitRetain", "False"},
          {"BlobSize", "-1"},             {"TrimChar", "False"}};
}

std::span<const std::string_view> ConnectionFileKeys() { return kConnectionFileKeys; }

void loadConnectionFile(db::SqlConnection& connection, const std::string& section, const std::string& path,
                        const std::string& database, const db::ParamList& designTime) {
  loadWithPassword(connection, section, path, database, DatabasePassword, designTime);
}

void loadConnectionFile(db::SqlConnection& connection, const std::string& section, const std::string& path,
                        const std::string& database, const Folders& f, const db::ParamList& designTime) {
  // The lambda captures f by reference; loadWithPassword calls it before returning, while f is
  // still alive.
  loadWithPassword(connection, section, path, database, [&] { return DatabasePasswordFor(f); }, designTime);
}

std::string LibraryDatabase(const Folders& f, const std::string& fileName) { return f.DbFilesDir + fileName; }

std::string LibraryFileOfIni(const std::string& iniPath) {
  // Example: "data/db3.ini" gives the name "db3.ini", then "db3.fdb"; the folder is dropped.
  return fs::changeFileExt(fs::extractFileName(iniPath), ".fdb");
}

std::string ProgramDatabase(const std::string& appDir, const std::string& fileName) {
  return ProgramDbDir(appDir) + fileName;
}

}  // namespace ostrel::methods
