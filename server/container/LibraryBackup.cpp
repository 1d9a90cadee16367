// One account's backups, data-folder restores and library log rows.

#include "server/container/LibraryBackup.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <iostream>
#include <random>
#include <stdexcept>
#include <system_error>

#include "platform/db/DbError.h"
#include "platform/fs/AtomicFile.h"
#include "platform/fs/FileNames.h"
#include "platform/text/Utf8.h"
#include "platform/zip/ZipArchive.h"
#include "server/container/BackupFiles.h"
#include "server/container/BackupTool.h"
#include "server/container/InterruptedWork.h"
#include "server/core/AccountEngines.h"
#include "server/methods/BundleArchive.h"
#include "server/core/BackupRequests.h"
#include "server/core/BusyFlag.h"
#include "server/core/ConnectionLoading.h"
#include "server/core/DiskSpace.h"
#include "server/core/MadeFiles.h"
#include "server/core/LibraryFolders.h"
#include "server/core/ServerGlobals.h"
#include "server/core/TenantWork.h"
#include "server/core/TextRoutines.h"

namespace stdfs = std::filesystem;

namespace ostrel::container {

namespace {

// Zips every file and folder of `folder` but `leaveOut` into a new
// `archive` (empty folders included, so a restore brings them back); an
// old archive of that name goes first. False when no archive was written.
// Files still being written by the server (uploads, bundles) are left
// out. The archive is written under its working name and replaces an old
// one of its name only when complete. False when no archive was written.
bool zipFolder(const std::string& folder, const std::string& archive, const std::string& leaveOut = {}) {
  try {
    std::vector<zip::ZipSource> sources = zip::subFolderSources(folder);
    std::erase_if(sources, [](const zip::ZipSource& s) { return !text::isValidUtf8(s.name); });
    for (zip::ZipSource& file : methods::filesBelow(folder))
      if (leaveOut.empty() || file.file != leaveOut) sources.push_back(std::move(file));
    return !fs::writeThenRename(WorkingFileName(archive), archive,
                                [&](const std::string& working) { zip::writeZip(working, sources); });
  } catch (const std::exception&) {
    return false;
  }
}

// A new empty folder beside `folder`, named after it. It is made as every
// folder the server makes (mode 0777 less the umask, with the default
// access entries of its parent), not private as mkdtemp makes it: it may
// take the place of the data folder, where a Firebird server running as
// its own user writes the backup tool's log.
stdfs::path newSiblingFolder(const stdfs::path& folder, const std::string& purpose) {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device random;
  std::uniform_int_distribution<std::size_t> pick(0, sizeof(kLetters) - 2);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = folder.string() + "." + purpose + "-";
    for (int i = 0; i < 6; ++i) name += kLetters[pick(random)];
    if (::mkdir(name.c_str(), 0777) == 0) return name;
    if (errno != EEXIST) break;
  }
  throw std::runtime_error("Cannot create a folder beside " + folder.string() + ".");
}

// Replaces the data folder `folder` by the content of `archive`, extracted
// whole beside it first. False, with the folder unchanged, when the
// archive cannot be read or extracted.
bool replaceFolderByZip(const stdfs::path& folder, const std::string& archive) {
  try {
    zip::zipEntryNames(archive);
  } catch (const zip::ZipError&) {
    return false;  // missing or damaged: the folder stays
  }
  const stdfs::path staging = newSiblingFolder(folder, "restoring");
  std::error_code ec;
  try {
    zip::extractZip(archive, staging);
  } catch (const std::exception&) {
    stdfs::remove_all(staging, ec);
    return false;
  }
  stdfs::path aside;
  if (stdfs::exists(folder, ec)) {
    aside = newSiblingFolder(folder, "replaced");
    stdfs::rename(folder, aside, ec);  // over the empty folder just made
    if (ec) {
      stdfs::remove_all(staging, ec);
      stdfs::remove(aside, ec);
      throw std::runtime_error("Cannot move the data folder " + folder.string() + " aside.");
    }
  }
  stdfs::rename(staging, folder, ec);
  if (ec) {
    const std::string reason = ec.message();
    if (!aside.empty()) stdfs::rename(aside, folder, ec);
    stdfs::remove_all(staging, ec);
    throw std::runtime_error("Cannot put the restored data folder in place: " + reason);
  }
  if (!aside.empty()) stdfs::remove_all(aside, ec);
  return true;
}

}  // namespace

LibraryBackup::LibraryBackup(std::shared_ptr<methods::AccountContext> account,
                             std::function<void()> releaseContainerLibrary)
    : account_(std::move(account)), releaseContainerLibrary_(std::move(releaseContainerLibrary)) {
  library_.setParams(methods::designTimeParams());
  library_.setBeforeConnect([this](db::SqlConnection& connection) {
    account_->readFolders([&](const methods::Folders& f) {
      const std::string library = methods::LibraryFileOfIni(f.DbIniName);
      methods::loadConnectionFile(connection, library, f.DataDbDir + f.DbIniName, methods::LibraryDatabase(f, library),
                                  f);
      methods::MarkTenantWork(connection, f);
    });
  });
}

LibraryBackup::~LibraryBackup() {
  try {
    library_.close();
  } catch (const std::exception&) {
    // The attachment goes with the connection.
  }
}

std::string LibraryBackup::dataFolderOf(const std::string& library) const {
  return methods::DataDirRootOf(account_->folders().DataDbDir) + fs::changeFileExt(library, "") + "/";
}

std::string LibraryBackup::reportFolder(const std::string& library, const std::string& reportTo) const {
  std::error_code ec;
  for (const std::string& name : {reportTo, library})
    if (methods::IsRequestDatabaseName(name) && stdfs::is_directory(dataFolderOf(name), ec)) return dataFolderOf(name);
  return account_->folders().DataDbDir;
}

void LibraryBackup::BackupDatabase(const std::string& dbFileName, const std::string& reportTo) {
  const methods::Folders f = account_->folders();
  CreateFolderWhenMissing(f.BackupDir);
  const std::string tool = GbakPath(f);
  const DbHost host = SplitDbHost(f.DbFilesDir);
  const std::string dataFolder = dataFolderOf(dbFileName);
  const std::string log = reportFolder(dbFileName, reportTo) + methods::kLastBackupLogName;
  const std::string workingLog = methods::WorkingLogPath(log);
  const std::string date = BackupDate(methods::NowLocal());
  const std::string stem = fs::changeFileExt(dbFileName, "");
  const std::string backupName = stem + "_" + date + ".fdb";
  const std::string zipName = stem + "_" + date + ".zip";
  const LogPublisher publish(workingLog, log);  // last of all, on every way out

  // A backup takes about what the database takes: one that the account's
  // quota or the disk's reserve cannot hold is not begun.
  std::error_code sizeError;
  const std::uintmax_t dbBytes = stdfs::file_size(methods::LocalDbFolder(f.DbFilesDir) + dbFileName, sizeError);
  if (const std::string problem = methods::spaceProblem(f, f.BackupDir, sizeError ? 0 : dbBytes);
      !problem.empty()) {
    RemoveFile(workingLog);
    AppendToFile(workingLog, "The backup was not made: " + problem + " The earlier backups are kept.\r\n");
    std::cerr << "ostrel: the backup of " << dbFileName << " was not made: " << problem << std::endl;
    AddLibraryLogEntry(dbFileName, "Backup", dbFileName, "FAILED: " + problem);
    return;
  }

  // The backup and the zip are written under working names and get their
  // own only when complete: a full disk or a kill never spoils an earlier
  // backup of the same name, and nothing half written is listed.
  const std::string backupPath = f.BackupDir + backupName;
  const std::string workingBackup = WorkingFileName(backupPath);
  bool written = false;
  // The backup mode is set on the database being backed up, whichever
  // library the account has selected meanwhile. A database that cannot
  // be attached is left to the tool, whose log then says why.
  bool inBackupMode = false;
  auto finish = [&] {
    methods::RemoveBusyFlag(f.DbFilesDir);
    if (inBackupMode) setBackupMode(dbFileName, false);
    AddLibraryLogEntry(dbFileName, "Backup", dbFileName,
                       (written ? "" : "FAILED: ") + f.DbFilesDir + dbFileName + " to " + backupPath);
  };
  try {
    try {
      setBackupMode(dbFileName, true);
      inBackupMode = true;
    } catch (const db::DbError& e) {
      std::cerr << "ostrel: " << dbFileName << " cannot be put in backup mode: " << e.what() << std::endl;
    }
    library_.close();
    methods::WriteBusyFlag(f.DbFilesDir);
    RemoveFile(log);
    RemoveFile(workingLog);
    RemoveFile(workingBackup);
    std::vector<std::string> arguments = {"-backup"};
    for (const std::string& a : ServiceManagerArguments(host)) arguments.push_back(a);
    for (const std::string& a : TenantToolArguments(f)) arguments.push_back(a);
    const std::string toolLog = ToolLogPath(f, methods::kLastBackupLogName, workingLog);
    RemoveFile(toolLog);
    for (const std::string& a : {methods::LocalDbFolder(f.DbFilesDir) + dbFileName, workingBackup,
                                 std::string("-v"), std::string("-y"), toolLog})
      arguments.push_back(a);
    const std::string script = fs::extractFilePath(log) + "backup.sh";
    const int exitCode = RunGbakScript(script, tool, arguments, workingLog, methods::DatabasePasswordFor(f),
                                       ToolTimeLimit(f));
    TakeToolLog(toolLog, workingLog);
    RemoveFile(script);
    std::error_code ec;
    if (exitCode == 0) stdfs::rename(workingBackup, backupPath, ec);
    written = exitCode == 0 && !ec;
    // Only a backup recorded as this server's own is ever listed or
    // restored.
    if (written) methods::MadeFiles(f.AppDir).record(backupPath);
    if (!written) {
      RemoveFile(workingBackup);
      const std::string reason = exitCode != 0 ? "the backup tool ended with exit code " + std::to_string(exitCode)
                                               : "it cannot be renamed: " + ec.message();
      AppendToFile(workingLog, "\r\nThe backup failed: " + reason + ". No backup was written; the earlier backups are kept.\r\n");
      std::cerr << "ostrel: the backup of " << dbFileName << " to " << backupPath << " failed: " << reason << std::endl;
    } else if (zipFolder(dataFolder, f.BackupDir + zipName, workingLog)) {
      methods::MadeFiles(f.AppDir).record(f.BackupDir + zipName);
    } else {
      AppendToFile(workingLog, "\r\nThe data folder could not be zipped to " + f.BackupDir + zipName +
                                   "; the earlier zips are kept.\r\n");
      std::cerr << "ostrel: the data folder " << dataFolder << " could not be zipped to " << f.BackupDir << zipName
                << std::endl;
    }
  } catch (...) {
    try {
      finish();
    } catch (const std::exception&) {
      // The first error is the one to report.
    }
    throw;
  }
  finish();
}

bool LibraryBackup::RestoreDataFolder(const std::string& restoreDir, const std::string& zipPath, bool safetyZip,
                                      const std::string& library) {
  const std::string dataFolder = dataFolderOf(library);
  const std::string archive = fs::changeFileExt(zipPath, ".zip");
  const stdfs::path folder = stdfs::path(dataFolder).parent_path();
  auto writeRow = [&] { AddLibraryLogEntry(library, "Restore DATA Folder", "DATA", "from " + archive); };
  bool replaced = false;
  if (!methods::MadeFiles(account_->folders().AppDir).made(archive)) {
    std::cerr << "ostrel: the data folder of " << library << " is not restored from " << archive
              << ": this server did not make that file" << std::endl;
    writeRow();
    return false;
  }
  try {
    CreateFolderWhenMissing(restoreDir);
    const std::string safetyName = NextSafetyName(restoreDir, "data", ".zip");
    std::error_code ec;
    const bool folderExists = stdfs::is_directory(folder, ec);
    // Without its safety zip the folder is not given up.
    const bool safe = !safetyZip || !folderExists || zipFolder(dataFolder, restoreDir + safetyName);
    if (safe) replaced = replaceFolderByZip(folder, archive);
  } catch (...) {
    try {
      writeRow();
    } catch (const std::exception&) {
      // The first error is the one to report.
    }
    throw;
  }
  writeRow();
  return replaced;
}

void LibraryBackup::AddLibraryLogEntry(const std::string& library, const std::string& operation,
                                       const std::string& tableName, const std::string& notes) {
  const methods::Folders f = account_->folders();
  db::SqlConnection connection;
  openDatabase(connection, library);
  connection.execute(
      "INSERT INTO LOG (TIME_ADDED, PCNAME, IPADDRESS, OPERATION, TABLE_NAME, NOTES) VALUES (?, ?, ?, ?, ?, ?)",
      {methods::FormatTimeHM(methods::NowLocal()), f.PcName, std::string(methods::kLoopbackHostName), operation,
       tableName, notes});
  connection.close();
}

void LibraryBackup::setBackupMode(const std::string& file, bool on) {
  db::SqlConnection connection;
  openDatabase(connection, file);
  connection.executeDirect(on ? "ALTER DATABASE BEGIN BACKUP" : "ALTER DATABASE END BACKUP");
  connection.close();
}

void LibraryBackup::openDatabase(db::SqlConnection& connection, const std::string& file) const {
  connection.setParams(methods::designTimeParams());
  account_->readFolders([&](const methods::Folders& f) {
    methods::loadConnectionFile(connection, methods::LibraryFileOfIni(f.DbIniName), f.DataDbDir + f.DbIniName,
                                methods::LibraryDatabase(f, file), f);
    methods::MarkTenantWork(connection, f);
  });
  connection.open();
}

}  // namespace ostrel::container
