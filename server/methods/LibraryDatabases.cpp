#include "server/methods/LibraryDatabases.h"

#include <filesystem>
#include <system_error>
#include <thread>

#include "platform/db/AttachmentPool.h"
#include "platform/db/DatabaseFile.h"
#include "platform/db/DbError.h"
#include "server/core/AccountEngines.h"
#include "server/core/DataFolders.h"
#include "server/core/Secrets.h"
#include "server/core/ServerGlobals.h"

namespace ostrel::methods {

namespace {

bool exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found;
}

std::string hostOf(const Folders& f) {
  std::string host, path;
  splitDbHostOf(f.DbFilesDir, host, path);
  return host;
}

}  // namespace

// An account's databases are served by its own engine on this machine,
// from the account's folder here: they are always reachable as files, and
// the function module is never called inside a database its tenant owns
// (where a function of the tenant's could stand in for it and catch the
// key it is given).
bool usesFileWay(const Folders& f) {
  return f.DirectDbFileAccess || hostOf(f).empty() || !f.AccountSubDir.empty();
}

std::string localDbFolder(const Folders& f) {
  std::string host, path;
  splitDbHostOf(f.DbFilesDir, host, path);
  return path;
}

db::CopyResult createLibraryDatabaseFile(const Folders& f, const std::string& fileName) {
  db::ServiceLogin login;
  login.host = hostOf(f);
  login.user = kDbUser;
  if (!login.host.empty()) login.password = DatabasePasswordFor(f);
  // A tenant's blank library may carry database triggers of its own.
  login.noDbTriggers = !f.AccountSubDir.empty();
  const std::string folder = localDbFolder(f);
  return db::copyDatabase(login, folder + kBlankDbName, folder + fileName);
}

bool dropLibraryDatabaseFile(const Folders& f, const std::string& fileName, const LibraryDeletePolicy& policy) {
  const std::string local = localDbFolder(f) + fileName;
  const db::ParamList params{
      {"Database", f.DbFilesDir + fileName}, {"User_Name", kDbUser}, {"Password", DatabasePasswordFor(f)}};
  // Round r starts `period` after round r - 1 did, however long the
  // engine took to refuse the drop before.
  const auto begin = std::chrono::steady_clock::now();
  for (int round = 0; round < policy.rounds && exists(local); ++round) {
    std::this_thread::sleep_until(begin + (round + 1) * policy.period);
    // Idle attachments kept for reuse would keep the database in use.
    db::AttachmentPool::instance().detachIdleOf(local);
    try {
      db::dropDatabase(params);
    } catch (const db::DbError&) {
      // Still attached elsewhere: the next round tries again.
    }
  }
  return !exists(local);
}

}  // namespace ostrel::methods
