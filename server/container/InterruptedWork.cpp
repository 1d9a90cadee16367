#include "server/container/InterruptedWork.h"

#include <filesystem>
#include <iostream>
#include <system_error>
#include <vector>

#include "platform/db/SqlConnection.h"
#include "platform/db/SqlDataSet.h"
#include "platform/fs/FileNames.h"
#include "platform/fs/FileSize.h"
#include "server/methods/BusyFlag.h"
#include "server/methods/ConnectionLoading.h"
#include "server/methods/ServerGlobals.h"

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
// folder when it is in it; true when it was.
bool endBackupMode(const methods::Folders& f, const std::string& file) {
  db::SqlConnection connection;
  connection.setParams(methods::designTimeParams());
  methods::loadConnectionFile(connection, fs::changeFileExt(f.DbIniName, ".fdb"), f.DataDbDir + f.DbIniName);
  connection.setParam("Database", f.DbFilesDir + file);
  db::SqlDataSet state(&connection);
  state.setCommandText("SELECT MON$BACKUP_STATE FROM MON$DATABASE");
  state.open();
  const bool inBackupMode = !state.rows().empty() && db::valueToText(state.rows().front()[0]) != "0";
  state.close();
  if (inBackupMode) connection.executeDirect("ALTER DATABASE END BACKUP");
  connection.close();
  return inBackupMode;
}

void removeWorkingFiles(const std::string& folder) {
  for (const std::string& name : filesMatching(folder, std::string("*") + kWorkingSuffix)) {
    std::error_code ec;
    stdfs::remove(folder + name, ec);
    std::cerr << "ostrel: " << folder << name << " was left half written by an ended server"
              << (ec ? "; it cannot be removed: " + ec.message() : "; removed") << std::endl;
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
}

}  // namespace ostrel::container
