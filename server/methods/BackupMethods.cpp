// Backup and restore requests: recording a request for the container's
// runner and waiting for its result log, and listing the backups a client
// can restore from.

#include <exception>
#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>

#include "platform/fs/FileExists.h"
#include "platform/fs/FileNames.h"
#include "platform/fs/FileSize.h"
#include "server/core/BackupRequests.h"
#include "server/core/BusyFlag.h"
#include "server/core/MadeFiles.h"
#include "server/methods/ServerMethodsUnit1.h"

namespace stdfs = std::filesystem;

namespace ostrel::methods {

namespace {

constexpr int kRequestBackup = 0;
constexpr int kRequestRestore = 1;
constexpr int kRequestDataRestore = 2;

// The file-name part of a database name a client sent: after the last
// '\' or ':' (a Windows path names its file last). A name with '/' or ".."
// is no database name of the folder and is refused as a whole.
std::optional<std::string> requestedDatabase(const std::string& dbFileName) {
  if (dbFileName.find('/') != std::string::npos || dbFileName.find("..") != std::string::npos) return std::nullopt;
  const auto cut = dbFileName.find_last_of("\\:");
  std::string name = cut == std::string::npos ? dbFileName : dbFileName.substr(cut + 1);
  if (!IsRequestDatabaseName(name)) return std::nullopt;
  return name;
}

// Whether `section` of `accountId` is in the request file already or may
// still be added to it.
bool roomWithout(const BackupRequestFile& requests, const std::string& section, const std::string& accountId) {
  std::size_t own = 0;
  for (const std::string& existing : requests.sections()) {
    if (existing == section) return true;
    const auto target = ParseRequestSection(existing);
    if (target && target->accountId == accountId) ++own;
  }
  return own < kMaxRequestSectionsPerAccount;
}

// The same, after freeing the account's finished sections of databases
// that are gone from `dbFolder` (deleted libraries) when it is full.
bool hasRoomFor(BackupRequestFile& requests, const BackupRequestFile::Lock& held, const std::string& section,
                const std::string& accountId, const std::string& dbFolder) {
  if (roomWithout(requests, section, accountId)) return true;
  requests.eraseFinished(held, [&](const std::string& existing) {
    const auto target = ParseRequestSection(existing);
    return target && target->accountId == accountId && target->name != kDataRequestSection &&
           !fs::fileExists(dbFolder + target->name);
  });
  return roomWithout(requests, section, accountId);
}

}  // namespace

bool TServerMethods1::ScheduleBackupRestore(int what, const std::string& dbFileName, const std::string& bakFile) {
  // The names become a section of the request file and, in the runner,
  // paths: anything but bare names is refused before anything is written.
  const Folders folders = account_->folders();
  // The library the session works on now: a data-folder restore is for its
  // data folder, and the requester awaits a result log in that folder.
  const std::string selected = fs::changeFileExt(folders.DbIniName, ".fdb");
  std::string name = kDataRequestSection;
  if (what != kRequestDataRestore) {
    const auto database = requestedDatabase(dbFileName);
    if (!database) return false;
    name = *database;
  }
  if (what == kRequestRestore && !IsRequestBackupName(bakFile, {".fdb"})) return false;
  if (what == kRequestDataRestore && !IsRequestBackupName(bakFile, {".fdb", ".zip"})) return false;
  const std::string section = RequestSectionName({account_->accountId(), name});
  if (!ParseRequestSection(section)) return false;  // an account id no section can hold

  // A request names something that is there now: the library, and the
  // backup to restore from (or, for the newest, at least one of that
  // library's own backups).
  const std::string dbFolder = LocalDbFolder(folders.DbFilesDir);
  const std::string library = what == kRequestDataRestore ? selected : name;
  if ((what == kRequestBackup || what == kRequestRestore || what == kRequestDataRestore) &&
      (!IsRequestDatabaseName(library) || !fs::fileExists(dbFolder + library)))
    return false;
  if (what == kRequestRestore || what == kRequestDataRestore) {
    const std::string extension = what == kRequestRestore ? ".fdb" : ".zip";
    const MadeFiles made(folders.AppDir);
    auto isMade = [&](const std::string& path) { return made.made(path); };
    const bool found = bakFile.empty() ? !NewestBackupOf(folders.BackupDir, library, extension, isMade).empty()
                                       : isMade(folders.BackupDir + fs::changeFileExt(bakFile, extension));
    if (!found) return false;
  }

  std::string resultLog;
  const char* key = nullptr;
  switch (what) {
    case kRequestBackup:
      key = kRequestKeyBackup;
      resultLog = folders.DataDbDir + kLastBackupLogName;
      break;
    case kRequestRestore:
      key = kRequestKeyRestore;
      resultLog = folders.DataDbDir + kLastRestoreLogName;
      break;
    case kRequestDataRestore:
      key = kRequestKeyDataRestore;
      break;
    default:
      break;  // nothing the runner acts on
  }

  // A failed write is reported to the client after the steps below.
  std::exception_ptr writeError;
  if (key != nullptr) {
    try {
      // One step for every process sharing the file: the room is
      // counted on the file as it is written, and a runner, which reads a
      // request under the same lock, finds the flag with its backup name
      // and its library.
      BackupRequestFile requests(folders.AppDir);
      const BackupRequestFile::Lock held(requests);
      if (!hasRoomFor(requests, held, section, account_->accountId(), dbFolder)) return false;
      requests.write(held, section, key, kRequestFlagOn);
      if (what == kRequestRestore || what == kRequestDataRestore)
        requests.write(held, section, kRequestKeyRestoreFrom, bakFile);
      if (what == kRequestDataRestore) requests.write(held, section, kRequestKeyLibrary, library);
      if (what != kRequestDataRestore) requests.write(held, section, kRequestKeyReportTo, selected);
    } catch (...) {
      writeError = std::current_exception();
    }
  }

  // The session's own attachments would keep the database in use.
  if (what == kRequestRestore) CloseDbConnections();
  // A request that was not recorded can have no result: the caller hears
  // so at once.
  if (writeError) std::rethrow_exception(writeError);

  bool result = true;
  if (what < kRequestDataRestore) {
    std::error_code ec;
    stdfs::remove(resultLog, ec);
    const ResultLogWaitPolicy& policy = settings_.resultLogWait;
    result = false;
    // The wait ends early when the server stops: the answer is then False.
    for (int pass = 0; pass < policy.maxPasses && !result; ++pass) {
      result = fs::fileExists(resultLog);
      if (!result && settings_.stop->sleepFor(policy.period)) break;
    }
    result = result || fs::fileExists(resultLog);
  }
  return result;
}

// Only the backups this server made are listed: the backup folder is
// written by the database server's user too.
std::string TServerMethods1::ExecGetBackupFiles(bool isData) {
  const std::string pattern = isData ? "db*.zip" : "db*.fdb";
  const Folders folders = account_->folders();
  const MadeFiles made(folders.AppDir);
  std::string result;
  std::error_code ec;
  stdfs::directory_iterator entries(folders.BackupDir, ec);
  for (; !ec && entries != stdfs::directory_iterator(); entries.increment(ec)) {
    const std::string name = entries->path().filename().string();
    if (fs::matchesWildcardIgnoringCase(name, pattern) && made.made(folders.BackupDir + name)) result += name + "\r\n";
  }
  return result;
}

}  // namespace ostrel::methods
