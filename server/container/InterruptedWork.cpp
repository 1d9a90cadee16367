#include "server/container/InterruptedWork.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <iostream>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/db/SqlConnection.h"
#include "server/core/TenantWork.h"
#include "platform/db/SqlDataSet.h"
#include "platform/fs/FileLock.h"
#include "platform/fs/FileNames.h"
#include "platform/fs/FileSize.h"
#include "server/core/BusyFlag.h"
#include "server/core/ConnectionLoading.h"
#include "server/core/DataFolders.h"
#include "server/core/ServerGlobals.h"

namespace stdfs = std::filesystem;

namespace ostrel::container {

namespace {

constexpr const char* kWorkingSuffix = ".part";

std::vector<std::string> filesMatching(const std::string& folder, const std::string& mask) {
  std::vector<std::string> names;
  std::error_code ec;
  for (stdfs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeError;
    const std::string name = it->path().filename().string();
    if (it->is_regular_file(typeError) && fs::matchesWildcard(name, mask)) names.push_back(name);
  }
  return names;
}

// Ends the backup mode of database file `file` of the folders' database
// folder when it is in it; true when it was. A hosted account's database
// is reached through the account's engine (started here), and only when
// its difference file shows it was left in backup mode.
bool endBackupMode(const methods::Folders& files, const std::string& file) {
  const bool hosted = !files.AccountSubDir.empty();
  std::error_code ec;
  if (hosted && !stdfs::exists(methods::LocalDbFolder(files.DbFilesDir) + file + ".delta", ec)) return false;
  const methods::Folders f = hosted ? methods::DeriveFolders(files.AppDir, files.AccountSubDir) : files;
  db::SqlConnection connection;
  connection.setParams(methods::designTimeParams());
  methods::loadConnectionFile(connection, methods::LibraryFileOfIni(f.DbIniName), f.DataDbDir + f.DbIniName,
                              methods::LibraryDatabase(f, file), f);
  methods::MarkTenantWork(connection, f);
  db::SqlDataSet state(&connection);
  state.setCommandText("SELECT MON$BACKUP_STATE FROM MON$DATABASE");
  state.open();
  const bool inBackupMode = !state.rows().empty() && data::valueToText(state.rows().front()[0]) != "0";
  state.close();
  if (inBackupMode) connection.executeDirect("ALTER DATABASE END BACKUP");
  connection.close();
  return inBackupMode;
}

void removeWorkingFiles(const std::string& folder) {
  for (const std::string& name : filesMatching(folder, std::string("*") + kWorkingSuffix)) {
    // A database server's restore of a killed run may still write it: the
    // next restore of that database waits for it.
    if (fs::ExclusiveFileLock(folder + name).state() == fs::ExclusiveFileLock::State::InUse) {
      std::cerr << "ostrel: " << folder << name << " is still written by the database server; it stays" << std::endl;
      continue;
    }
    std::error_code ec;
    stdfs::remove(folder + name, ec);
    std::cerr << "ostrel: " << folder << name << " was left half written by an ended server"
              << (ec ? "; it cannot be removed: " + ec.message() : "; removed") << std::endl;
  }
}

bool isHex(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// ".<database>.<16 hex digits>.fbk" or ".part": the backup file and the
// restored database a new library's copy works with beside its target.
bool isLibraryCopySideFile(const std::string& name) {
  if (name.empty() || name.front() != '.') return false;
  const std::string_view view(name);
  std::string_view rest;
  if (view.ends_with(".fbk")) rest = view.substr(1, view.size() - 5);
  else if (view.ends_with(".part")) rest = view.substr(1, view.size() - 6);
  else return false;
  const auto dot = rest.rfind('.');
  return dot != std::string_view::npos && rest.size() - dot - 1 == 16 && isHex(rest.substr(dot + 1)) &&
         rest.substr(0, dot).ends_with(".fdb");
}

// "<file>.tmp<pid>-<n>": a file being replaced in one step by process
// <pid> (fs::replaceFileContents). Its process id, or 0 for another name.
pid_t replacingProcess(const std::string& name) {
  const auto at = name.rfind(".tmp");
  if (at == std::string::npos) return 0;
  const std::string rest = name.substr(at + 4);
  const auto dash = rest.find('-');
  if (dash == std::string::npos || dash == 0 || dash + 1 == rest.size()) return 0;
  const std::string pid = rest.substr(0, dash), number = rest.substr(dash + 1);
  if (pid.find_first_not_of("0123456789") != std::string::npos ||
      number.find_first_not_of("0123456789") != std::string::npos || pid.size() > 9)
    return 0;
  return static_cast<pid_t>(std::stol(pid));
}

bool processRuns(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

void removeLeftFile(const std::string& path, const char* what) {
  std::error_code ec;
  stdfs::remove(path, ec);
  std::cerr << "ostrel: " << path << " was left by an ended server (" << what << ")"
            << (ec ? "; it cannot be removed: " + ec.message() : "; removed") << std::endl;
}

// A new library's side files in the database folder. A restored database
// still held by an engine belongs to a copy at work in another process.
void removeLibraryCopySideFiles(const std::string& dbFolder) {
  std::error_code ec;
  for (stdfs::directory_iterator it(dbFolder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeError;
    const std::string name = it->path().filename().string();
    if (!it->is_regular_file(typeError) || !isLibraryCopySideFile(name)) continue;
    if (name.ends_with(".part") && fs::ExclusiveFileLock(dbFolder + name).state() == fs::ExclusiveFileLock::State::InUse)
      continue;
    removeLeftFile(dbFolder + name, "a new library's working copy");
  }
}

// Files of the data folders that a process no longer running was
// replacing ("custview.ini.tmp<pid>-<n>" and the like).
void removeReplacementsOfEndedProcesses(const std::string& dataRoot) {
  std::error_code ec;
  for (stdfs::recursive_directory_iterator it(dataRoot, stdfs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    std::error_code typeError;
    if (!it->is_regular_file(typeError)) continue;
    const pid_t pid = replacingProcess(it->path().filename().string());
    if (pid > 0 && pid != ::getpid() && !processRuns(pid)) removeLeftFile(it->path().string(), "a half-written replacement");
  }
}

// What a backup or restore cut off leaves in the data folders below
// `dataRoot`: the tool's script and the unfinished result log in a data
// folder, and the folders a data-folder restore extracts into
// ("<folder>.restoring-XXXXXX") and moves the old folder to
// ("<folder>.replaced-XXXXXX"). An old folder whose data folder is gone
// (the run was cut off between the two moves) is put back.
void removeLeftRunFiles(const std::string& dataRoot) {
  std::vector<stdfs::path> folders;
  std::error_code ec;
  for (stdfs::directory_iterator it(dataRoot, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeError;
    if (it->is_directory(typeError) && !it->is_symlink(typeError)) folders.push_back(it->path());
  }
  for (const stdfs::path& folder : folders) {
    const std::string name = folder.filename().string();
    const auto restoring = name.rfind(".restoring-"), replaced = name.rfind(".replaced-");
    std::error_code removeError;
    if (restoring != std::string::npos && restoring > 0) {
      stdfs::remove_all(folder, removeError);
      std::cerr << "ostrel: " << folder.string() << " was left by a data-folder restore cut off; removed" << std::endl;
    } else if (replaced != std::string::npos && replaced > 0) {
      const stdfs::path original = folder.parent_path() / name.substr(0, replaced);
      if (!stdfs::exists(stdfs::symlink_status(original, removeError))) {
        stdfs::rename(folder, original, removeError);
        std::cerr << "ostrel: the data folder " << original.string()
                  << " was moved aside by a data-folder restore cut off; it is put back" << std::endl;
      } else {
        stdfs::remove_all(folder, removeError);
        std::cerr << "ostrel: " << folder.string() << " was left by a data-folder restore; removed" << std::endl;
      }
    } else {
      for (const char* left : {"backup.sh", "restore.sh", "last_backup.log.part", "last_restore.log.part"}) {
        const stdfs::path file = folder / left;
        if (stdfs::is_regular_file(stdfs::symlink_status(file, removeError)))
          removeLeftFile(file.string(), "a backup or restore cut off");
      }
    }
  }
}

}  // namespace

std::string WorkingFileName(const std::string& finalName) { return finalName + kWorkingSuffix; }

void RecoverInterruptedWork(const methods::Folders& f) {
  const std::string dbFolder = methods::LocalDbFolder(f.DbFilesDir);
  for (const std::string& file : filesMatching(dbFolder, "*.fdb")) {
    // The program's own databases are opened embedded only, never through
    // a database host, and are never put into backup mode.
    if (file == methods::kServLogDbName || file == methods::kUsersDbName || file == methods::kWeblogDbName) continue;
    try {
      if (endBackupMode(f, file))
        std::cerr << "ostrel: " << dbFolder << file
                  << " was left in backup mode by an ended server; the backup mode is ended" << std::endl;
    } catch (const std::exception& e) {
      std::cerr << "ostrel: cannot check the backup mode of " << dbFolder << file << ": " << e.what() << std::endl;
    }
  }
  removeWorkingFiles(f.BackupDir);
  removeWorkingFiles(f.RestoreDir);
  removeWorkingFiles(dbFolder + "tmp/");
  removeLibraryCopySideFiles(dbFolder);
  if (!f.DataRootDir.empty()) {
    removeReplacementsOfEndedProcesses(f.DataRootDir);
    removeLeftRunFiles(f.DataRootDir);
  }
}

}  // namespace ostrel::container
