// One account's database restores and the deferred swap of restored
// databases.

#include <chrono>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "platform/db/AttachmentPool.h"
#include "platform/db/SqlDataSet.h"
#include "platform/fs/AtomicFile.h"
#include "platform/fs/FileExists.h"
#include "platform/fs/FileLock.h"
#include "platform/fs/FileNames.h"
#include "platform/fs/FileReplace.h"
#include "platform/fs/FileSize.h"
#include "server/container/BackupFiles.h"
#include "server/container/BackupTool.h"
#include "server/container/InterruptedWork.h"
#include "server/container/LibraryBackup.h"
#include "server/core/AccountEngines.h"
#include "server/core/BackupRequests.h"
#include "server/core/BusyFlag.h"
#include "server/core/MadeFiles.h"
#include "server/core/ServerGlobals.h"
#include "server/core/TextRoutines.h"

namespace stdfs = std::filesystem;

namespace ostrel::container {

namespace {

constexpr const char* kRestoreFolderName = methods::kRestoreWaitFolder;
constexpr int kReplaceAttempts = 100;
constexpr std::chrono::milliseconds kReplaceRetryPause{100};

// Copies `live` to the next free safety name in `folder`, whole or not at
// all.
bool writeSafetyCopy(const std::string& live, const std::string& folder) {
  CreateFolderWhenMissing(folder);
  const std::string name = NextSafetyName(folder, fs::changeFileExt(fs::extractFileName(live), ""), ".fdb");
  try {
    const std::error_code ec =
        fs::writeThenRename(folder + name + ".part", folder + name, [&](const std::string& partial) {
          stdfs::copy_file(live, partial, stdfs::copy_options::overwrite_existing);
        });
    return !ec && fs::fileExists(folder + name);
  } catch (const stdfs::filesystem_error&) {
    return false;
  }
}

// A file in the waiting folder that this server did not make is never put
// in place; it is reported once per process.
void refuseOnce(const std::string& path) {
  static std::mutex mutex;
  static std::set<std::string> reported;
  const std::lock_guard lock(mutex);
  if (!reported.insert(path).second) return;
  std::cerr << "ostrel: " << path << " is not swapped in: this server did not restore it" << std::endl;
}

void moveIntoPlace(const std::string& restored, const std::string& live) {
  std::error_code ec;
  stdfs::rename(restored, live, ec);
  if (ec) throw std::runtime_error("Cannot move " + restored + " to " + live + ": " + ec.message());
}

}  // namespace

LibraryBackup::Swap LibraryBackup::replaceLiveFile(const std::string& restored, const std::string& live,
                                                   const std::string& safetyFolder, int attempts) {
  const methods::MadeFiles madeFiles(account_->folders().AppDir);
  for (int attempt = 1;; ++attempt) {
    // Checked again at each attempt: the folder is writable by others.
    if (!madeFiles.made(restored)) return Swap::NotMade;
    // Idle attachments kept for reuse would keep the file open.
    db::AttachmentPool::instance().detachIdleOf(live);
    const fs::ExclusiveFileLock lock(live);
    if (lock.state() == fs::ExclusiveFileLock::State::Missing) return Swap::Missing;
    if (lock.held()) {
      // Nobody can attach the file now: the copy is consistent and nothing
      // written by a session is lost.
      if (!safetyFolder.empty() && !writeSafetyCopy(live, safetyFolder)) return Swap::NoSafetyCopy;
      moveIntoPlace(restored, live);
      return Swap::Done;
    }
    if (attempt >= attempts) return Swap::InUse;
    std::this_thread::sleep_for(kReplaceRetryPause);
  }
}

bool LibraryBackup::RestoreDatabase(const std::string& restoreDir, const std::string& backupFile,
                                    const std::string& target, bool safetyCopy, const std::string& reportTo) {
  const methods::Folders f = account_->folders();
  const DbHost host = SplitDbHost(f.DbFilesDir);
  const std::string tool = GbakPath(f);
  if (!fs::fileExists(tool)) {
    std::cerr << "ostrel: the restore of " << target << " cannot run: the backup tool " << tool << " is missing"
              << std::endl;
    return true;
  }

  const std::string dbFolder = methods::LocalDbFolder(f.DbFilesDir);
  std::error_code ec;
  stdfs::create_directories(dbFolder + kRestoreFolderName, ec);
  if (ec) throw std::runtime_error("Cannot create " + dbFolder + kRestoreFolderName + ": " + ec.message());
  if (safetyCopy) CreateFolderWhenMissing(restoreDir);

  const std::string backupPath = f.BackupDir + backupFile;
  const std::string restored = dbFolder + kRestoreFolderName + fs::extractFileName(target);
  const std::string live = dbFolder + target;
  const std::string log = reportFolder(target, reportTo) + methods::kLastRestoreLogName;
  const std::string workingLog = methods::WorkingLogPath(log);
  const bool mainLibrary = target == methods::kMainDbName || target == "db";

  // A database server's restore of an earlier run (of a server process
  // killed meanwhile) may still be writing the working file: this run
  // waits for it to end rather than fail on a database in use.
  if (fs::ExclusiveFileLock(WorkingFileName(restored)).state() == fs::ExclusiveFileLock::State::InUse) {
    fs::replaceFileContents(log, "\r\nThe restore waits: the database server is still writing " +
                                     WorkingFileName(restored) +
                                     " for an earlier run. It is tried again at the next run of the requests.\r\n");
    std::cerr << "ostrel: the restore of " << target << " waits: " << WorkingFileName(restored)
              << " is still in use by the database server" << std::endl;
    return false;
  }

  // DBS of the main library before it is replaced: the libraries made
  // since the backup are listed again afterwards.
  std::vector<std::pair<std::string, std::string>> remembered;
  if (mainLibrary && fs::fileExists(live)) remembered = readLibraryList(target);

  if (isMainAccount()) releaseContainerLibrary_();
  library_.close();

  const LogPublisher publish(workingLog, log);  // last of all, on every way out
  struct RemoveBusyFlagAtEnd {
    std::string dbFilesDir;
    ~RemoveBusyFlagAtEnd() { methods::RemoveBusyFlag(dbFilesDir); }
  } removeFlag{f.DbFilesDir};
  methods::WriteBusyFlag(f.DbFilesDir);
  RemoveFile(log);
  RemoveFile(workingLog);
  // This restore replaces an older one still waiting for the same database.
  RemoveFile(restored);
  // The tool writes under a working name: a run cut off (a kill, a full
  // disk) never leaves a file that the deferred swap would put in place.
  const std::string working = WorkingFileName(restored);
  RemoveFile(working);

  std::vector<std::string> arguments = {"-r", "o"};
  for (const std::string& a : ServiceManagerArguments(host)) arguments.push_back(a);
  const std::string toolLog = ToolLogPath(f, methods::kLastRestoreLogName, workingLog);
  RemoveFile(toolLog);
  for (const std::string& a : {backupPath, working, std::string("-v"), std::string("-y"), toolLog})
    arguments.push_back(a);
  // A run that fails says so in the result log and on stderr: the request
  // ends, but never without a word.
  auto failed = [&](const std::string& reason) {
    RemoveFile(working);  // whatever a failed run left is no database to put in place
    AppendToFile(workingLog, "\r\nThe restore failed: " + reason + ". The database was not replaced.\r\n");
    std::cerr << "ostrel: the restore of " << target << " from " << backupPath << " failed: " << reason << std::endl;
  };
  if (!methods::MadeFiles(f.AppDir).made(backupPath)) {
    failed("this server did not make the backup " + backupPath);
    return true;
  }
  const std::string script = fs::extractFilePath(log) + "restore.sh";
  const int exitCode =
      RunGbakScript(script, tool, arguments, workingLog, methods::DatabasePasswordFor(f), ToolTimeLimit(f));
  TakeToolLog(toolLog, workingLog);
  RemoveFile(script);
  if (exitCode != 0) {
    failed("the backup tool ended with exit code " + std::to_string(exitCode));
    return true;
  }
  if (!fs::fileExists(working)) {
    failed("the backup tool wrote no database");
    return true;
  }
  moveIntoPlace(working, restored);
  // The swap, now or later, puts in place only the file recorded here; the
  // note names the library whose data folder gets the completion lines.
  methods::MadeFiles(f.AppDir).record(restored, fs::extractFilePath(log));

  Swap swap = replaceLiveFile(restored, live, safetyCopy ? restoreDir : std::string(), kReplaceAttempts);
  if (swap == Swap::Missing) {
    moveIntoPlace(restored, live);
    swap = Swap::Done;
  }
  if (swap == Swap::InUse) {
    fs::replaceFileContents(workingLog, InUseLines(methods::NowLocal()));
    return true;
  }
  if (swap == Swap::NotMade) {
    failed("the restored file " + restored + " was replaced by a file this server did not make");
    return true;
  }
  if (swap == Swap::NoSafetyCopy) {
    AppendToFile(workingLog, "\r\nThe database file was not replaced: no safety copy of it could be written to " +
                                 restoreDir + ".\r\n");
    RemoveFile(restored);
    return true;
  }
  AppendToFile(workingLog, CompletionLines(methods::NowLocal(), target));
  AddLibraryLogEntry(target, "Restore", target, backupPath + " to " + f.DbFilesDir + target);
  if (mainLibrary) {
    methods::RemoveBusyFlag(f.DbFilesDir);
    relistLibraries(target, remembered);
  }
  return true;
}

void LibraryBackup::SwapInRestoredDatabases() {
  const methods::Folders f = account_->folders();
  const std::string dbFolder = methods::LocalDbFolder(f.DbFilesDir);
  const std::string waiting = dbFolder + kRestoreFolderName;
  std::vector<std::string> names;
  std::error_code ec;
  stdfs::directory_iterator entries(waiting, ec);
  for (; !ec && entries != stdfs::directory_iterator(); entries.increment(ec)) {
    std::error_code typeError;
    const std::string name = entries->path().filename().string();
    if (entries->is_regular_file(typeError) && fs::matchesWildcard(name, "*.fdb")) names.push_back(name);
  }
  if (names.empty()) return;

  if (isMainAccount()) releaseContainerLibrary_();
  library_.close();
  for (const std::string& name : names) {
    try {
      // A restored file whose live file is missing is kept: it may be the
      // only copy of that database.
      // The folder the requester awaits the result in, as recorded.
      std::string reportFolder;
      methods::MadeFiles(f.AppDir).made(waiting + name, &reportFolder);
      if (reportFolder.empty()) reportFolder = dataFolderOf(name);
      switch (replaceLiveFile(waiting + name, dbFolder + name, f.RestoreDir, 1)) {
        case Swap::Done:
          AppendToFile(reportFolder + methods::kLastRestoreLogName, CompletionLines(methods::NowLocal(), name));
          break;
        case Swap::NotMade:
          refuseOnce(waiting + name);
          break;
        case Swap::NoSafetyCopy:
          std::cerr << "ostrel: " << waiting << name << " waits: no safety copy of " << dbFolder << name
                    << " could be written to " << f.RestoreDir << std::endl;
          break;
        case Swap::InUse:
        case Swap::Missing:
          break;
      }
    } catch (const std::exception& e) {
      std::cerr << "ostrel: swapping in " << waiting << name << ": " << e.what() << std::endl;
    }
  }
}

std::vector<std::pair<std::string, std::string>> LibraryBackup::readLibraryList(const std::string& file) {
  db::SqlConnection connection;
  openDatabase(connection, file);
  db::SqlDataSet rows{&connection};
  rows.setCommandText(std::string("SELECT DB_FILE, DB_NAME FROM ") + methods::kTableDbs);
  rows.open();
  std::vector<std::pair<std::string, std::string>> list;
  for (const data::Row& row : rows.rows()) list.emplace_back(data::valueToText(row[0]), data::valueToText(row[1]));
  rows.close();
  connection.close();
  return list;
}

void LibraryBackup::relistLibraries(const std::string& file,
                                    const std::vector<std::pair<std::string, std::string>>& remembered) {
  if (remembered.empty()) return;
  std::set<std::string> listed;
  for (const auto& [dbFile, name] : readLibraryList(file)) listed.insert(dbFile);
  db::SqlConnection connection;
  openDatabase(connection, file);
  for (const auto& [dbFile, name] : remembered) {
    if (listed.count(dbFile) != 0 || !libraryFilesExist(dbFile)) continue;
    connection.execute(std::string("INSERT INTO ") + methods::kTableDbs + " (DB_NAME, DB_FILE) VALUES (?, ?)",
                       {name, dbFile});
    listed.insert(dbFile);
  }
  connection.close();
}

// The library's database file, and its data folder below the folder that
// holds the account's data folders (the parent of the selected library's).
bool LibraryBackup::libraryFilesExist(const std::string& dbFile) const {
  if (!fs::isPlainName(dbFile)) return false;
  const methods::Folders f = account_->folders();
  const stdfs::path dataRoot = stdfs::path(f.DataDbDir).parent_path().parent_path();
  std::error_code ec;
  return stdfs::is_regular_file(methods::LocalDbFolder(f.DbFilesDir) + fs::changeFileExt(dbFile, ".fdb"), ec) &&
         stdfs::is_directory(dataRoot / fs::changeFileExt(dbFile, ""), ec);
}

}  // namespace ostrel::container
