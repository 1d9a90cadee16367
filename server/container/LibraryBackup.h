#pragma once
// Backing up and restoring the libraries of one account: a database with
// the Firebird backup tool and the data folder of the selected library
// beside it, a database restored from such a backup, and the data folder
// restored from its zip. Every folder comes from the account's context at
// the moment of use, so the work of one account never touches another's
// files. Each piece of work names the library it is for, and touches that
// library's database and data folder only, whichever library the account
// has selected meanwhile: its row of the library log goes into that
// library's database. A result log goes to the data folder of the library
// its requester awaits it in (`reportTo`; empty: the library worked on).
//
// The database restore never writes over a database in place: the tool
// restores into the "tmp" folder of the database folder, and the restored
// file replaces the live one only while no attachment of any process holds
// it (ExclusiveFileLock), after a safety copy of the live file. A live file
// that stays in use leaves the restored file waiting for
// SwapInRestoredDatabases.
//
// Result logs are written under their working name and get their own name
// only when the work has ended (WorkingLogPath), so the requester who waits
// for one finds it complete.
//
// One object serves one run of the runner, on the runner's thread.

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/db/SqlConnection.h"
#include "server/core/AccountContext.h"

namespace ostrel::container {

class LibraryBackup {
 public:
  // `releaseContainerLibrary` closes whatever connection of the container
  // holds the main library's databases; it is called before the main
  // account's databases are replaced.
  LibraryBackup(std::shared_ptr<methods::AccountContext> account, std::function<void()> releaseContainerLibrary);
  ~LibraryBackup();
  LibraryBackup(const LibraryBackup&) = delete;
  LibraryBackup& operator=(const LibraryBackup&) = delete;

  // Backs up database file `dbFileName` of the database folder into
  // BackupDir as stem_yyyymmdd.fdb, zips its data folder beside it as
  // stem_yyyymmdd.zip, writes "last_backup.log" and the library log row
  // "Backup". The database backed up is in backup mode (ALTER DATABASE
  // BEGIN BACKUP) and the busy flag exists while the tool runs. Errors pass on
  // after the busy flag is gone and the backup mode ended.
  void BackupDatabase(const std::string& dbFileName, const std::string& reportTo = {});

  // Replaces the data folder of library file `library` by the content of the
  // zip `zipPath` (its extension changed to ".zip"), after a safety zip
  // data_N.zip of the folder in `restoreDir` when `safetyZip` is set. The
  // folder is replaced only once the zip was extracted whole beside it; a
  // zip that is missing or unreadable, or a safety zip that could not be
  // written, keeps the folder as it was. True when the folder was
  // replaced. Writes the library log row "Restore DATA Folder" in any case.
  bool RestoreDataFolder(const std::string& restoreDir, const std::string& zipPath, bool safetyZip,
                         const std::string& library);

  // Restores database file `target` from backup `backupFile` (bare name in
  // BackupDir), with a safety copy stem_N.fdb of the live file in
  // `restoreDir` when `safetyCopy` is set, and writes "last_restore.log".
  // For the main library ("db.fdb") the libraries listed in DBS before the
  // restore that still have their files are listed again afterwards.
  // True when the request has ended (also when it failed: the result log
  // says why); false when it waits for the database server to end an
  // earlier run's restore, and is to be tried again later.
  bool RestoreDatabase(const std::string& restoreDir, const std::string& backupFile, const std::string& target,
                       bool safetyCopy, const std::string& reportTo = {});

  // Moves every restored database waiting in the "tmp" folder over its
  // live file when no attachment holds that file, after a safety copy.
  // A restored file whose live file is missing is kept. Errors of one
  // file are reported on stderr and the next file is handled.
  void SwapInRestoredDatabases();

  // The folder a result log of work on `library` (and the tool's script)
  // goes to: the data folder of `reportTo` when that names a library with
  // a data folder, else `library`'s, else the selected library's.
  std::string reportFolder(const std::string& library, const std::string& reportTo) const;

  // A row of the LOG table of library database `library`.
  void AddLibraryLogEntry(const std::string& library, const std::string& operation, const std::string& tableName,
                          const std::string& notes);

  // The data folder (ending in "/") of library file `library`.
  std::string dataFolderOf(const std::string& library) const;

 private:
  bool isMainAccount() const { return account_->accountId().empty(); }
  // Replaces `live` by `restored` while no attachment holds it, with a
  // safety copy first when `safetyFolder` is not empty; tries `attempts`
  // times, 100 ms apart. A missing live file is left to the caller. A
  // restored file that is not the one this server recorded (MadeFiles) is
  // never put in place.
  enum class Swap { Done, InUse, Missing, NoSafetyCopy, NotMade };
  Swap replaceLiveFile(const std::string& restored, const std::string& live, const std::string& safetyFolder,
                       int attempts);
  // DB_FILE and DB_NAME of every DBS row of database `file` (in DbFilesDir).
  std::vector<std::pair<std::string, std::string>> readLibraryList(const std::string& file);
  // Lists again the remembered libraries that DBS of `file` lacks and
  // whose database file and data folder exist.
  void relistLibraries(const std::string& file, const std::vector<std::pair<std::string, std::string>>& remembered);
  bool libraryFilesExist(const std::string& dbFile) const;
  // ALTER DATABASE BEGIN (or END) BACKUP on database file `file` of the
  // account's database folder, through a connection of its own.
  void setBackupMode(const std::string& file, bool on);
  // A connection to database file `file` of the account's database folder.
  void openDatabase(db::SqlConnection& connection, const std::string& file) const;

  std::shared_ptr<methods::AccountContext> account_;
  std::function<void()> releaseContainerLibrary_;
  // The account's selected library (log rows).
  db::SqlConnection library_;
};

}  // namespace ostrel::container
