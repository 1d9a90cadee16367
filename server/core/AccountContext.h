#pragma once
// Everything the server derives from the program folder for one account:
// the folder layout, the library selected for the account, and the
// account's program login pairs. The main library is the account whose id
// is empty; a hosted account's folders lie below the program folder's
// sub-folder of the account's name.
//
// One context serves every session of its account: a library selection by
// one of its sessions moves all of them, and never touches another
// account's context. A context's values sit behind its own reader/writer
// lock; the connection files the folders name are rewritten only while the
// write lock is held, so a reader that loads them under the read lock
// (readFolders) sees files and folders that belong together.
//
// Folder values end in "/" once InitDataFolders has run; empty ones stay
// empty.

#include <functional>
#include <shared_mutex>
#include <string>

#include "server/core/ServerGlobals.h"

namespace ostrel::methods {

// The folder layout and the selected library, as one consistent set.
struct Folders {
  std::string AppDir;          // program folder
  std::string AccountSubDir;   // hosted account sub-folder plus "/", or empty
  std::string DbFilesDir;      // database files as the database server sees them; may begin with a host
  std::string DataRootDir;     // root of the per-library data folders
  std::string DataDbDir;       // data folder of the selected library
  std::string BackupDir;
  std::string RestoreDir;
  std::string FirebirdBinDir;  // where the Firebird tools are looked for first
  std::string ImgFolderName = kDefaultImgFolderName;
  std::string ViewFolder;
  std::string DbIniName = kTemplateIniName;  // connection file of the selected library
  std::string LogIniName = kServLogIniName;  // connection file of the session log
  std::string PcName;
  bool DirectDbFileAccess = true;

  bool operator==(const Folders&) const = default;
};

// The values that together name the library an account works on.
struct SelectedLibrary {
  std::string DbIniName;
  std::string DataDbDir;
  std::string DataRootDir;
  std::string ImgFolderName;
  std::string ViewFolder;

  bool operator==(const SelectedLibrary&) const = default;
};

// The four program login pairs.
struct ProgramLogins {
  std::string AdminId, AdminPass;
  std::string IoId, IoPass;
  std::string AddId, AddPass;
  std::string SearchId, SearchPass;

  bool operator==(const ProgramLogins&) const = default;
};

class AccountContext {
 public:
  // A context with the start values: no folders until InitDataFolders.
  // `accountId` is a checked account folder name, or empty for the main
  // library.
  explicit AccountContext(std::string accountId);
  AccountContext(const AccountContext&) = delete;
  AccountContext& operator=(const AccountContext&) = delete;

  const std::string& accountId() const { return accountId_; }

  // Derives every folder value from the program folder (AppDir()), the
  // account's sub-folder and "datadir.txt", selects the account's main
  // library again and rewrites its connection files. Does nothing while
  // the program folder is not set.
  void InitDataFolders();

  // A consistent copy of the folder values.
  Folders folders() const;
  // Runs `reader` with the folder values while holding the read lock, so
  // that the connection files can be read consistently with them. `reader`
  // must not call back into this context.
  void readFolders(const std::function<void(const Folders&)>& reader) const;
  // Changes folder values together under the write lock. `change` must not
  // call back into this context.
  void modifyFolders(const std::function<void(Folders&)>& change);

  // Makes the library connection file `path` current (DbIniName becomes its
  // file name); created from the template "db.ini" of the program folder
  // when missing; its header becomes the database file name (extension
  // ".fdb") and its Database the database folder plus that name. A path
  // without a folder means DataDbDir.
  void UpdateDbIniFile(const std::string& path);
  // The same for "blank.ini" in the folder of `path` (whose file name is not
  // used); DbIniName is kept.
  void UpdateBlankIniFile(const std::string& path);
  // LogIniName becomes the file name of `path`; then the session log,
  // accounts and web log connection files of the program folder are
  // pointed at their databases in AppDir + "db/" when they exist.
  void UpdateLogIniFiles(const std::string& path);

  SelectedLibrary selectedLibrary() const;
  void setSelectedLibrary(const SelectedLibrary& library);
  void setViewFolder(const std::string& viewFolder);

  ProgramLogins logins() const;
  void setLogins(const ProgramLogins& logins);

 private:
  const std::string accountId_;
  mutable std::shared_mutex mutex_;
  Folders folders_;
  ProgramLogins logins_;
};

}  // namespace ostrel::methods
