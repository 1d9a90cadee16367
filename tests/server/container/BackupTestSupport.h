#pragma once
// What the backup and restore tests check with tools of their own: the
// content of a backup file (restored by gbak into a scratch folder), a
// database's validation by gfix, the entries of a zip, and the marker rows
// they put into LIBRARY.

#include <filesystem>
#include <string>
#include <vector>

#include "platform/service/ProcessRunner.h"
#include "platform/zip/ZipArchive.h"
#include "server/container/BackupFiles.h"
#include "server/core/Secrets.h"
#include "server/core/TextRoutines.h"
#include "tests/support/DbCheck.h"
#include "tests/support/TempDir.h"

namespace ostrel::test {

// The date part of today's backup names.
inline std::string today() { return container::BackupDate(methods::NowLocal()); }

inline void addMark(const std::filesystem::path& database, const std::string& mark) {
  executeOnDatabase(database, "INSERT INTO LIBRARY (IDNO, TITLE) VALUES (0, '" + mark + "')");
}

// The TITLEs of LIBRARY ending in "-mark", sorted.
inline std::vector<std::string> marks(const std::filesystem::path& database) {
  std::vector<std::string> titles;
  for (const data::Row& row :
       queryDatabase(database, "SELECT TITLE FROM LIBRARY WHERE TITLE LIKE '%-mark' ORDER BY TITLE"))
    titles.push_back(data::valueToText(row[0]));
  return titles;
}

// Runs a Firebird tool with the database login in its environment.
inline service::ProcessResult runTool(const std::vector<std::string>& argv) {
  std::vector<std::string> shell = {"/usr/bin/env", "ISC_USER=SYSDBA", "ISC_PASSWORD=" + methods::DatabasePassword()};
  shell.insert(shell.end(), argv.begin(), argv.end());
  return service::runProcess(shell);
}

// The marks of the database that `backup` restores to.
inline std::vector<std::string> marksOfBackup(const std::filesystem::path& backup) {
  TempDir scratch("ostrel-backup-check");
  const std::filesystem::path restored = scratch.path() / "check.fdb";
  const service::ProcessResult result = runTool({"gbak", "-r", "o", backup.string(), restored.string()});
  if (result.exitCode != 0) return {"gbak failed: " + result.output};
  return marks(restored);
}

// gfix's full validation: empty when the database passes, else the output.
inline std::string validationErrors(const std::filesystem::path& database) {
  const service::ProcessResult result = runTool({"gfix", "-v", "-full", database.string()});
  return result.exitCode == 0 && result.output.empty() ? std::string() : "exit " + std::to_string(result.exitCode) + ": " + result.output;
}

// 0 when the database is in normal state, 1 or 2 while in backup mode.
inline int backupState(const std::filesystem::path& database) {
  const auto rows = queryDatabase(database, "SELECT MON$BACKUP_STATE FROM MON$DATABASE");
  return rows.empty() ? -1 : std::stoi(data::valueToText(rows[0][0]));
}

inline std::vector<std::string> zipNames(const std::filesystem::path& archive) {
  return zip::zipEntryNames(archive);
}

}  // namespace ostrel::test
