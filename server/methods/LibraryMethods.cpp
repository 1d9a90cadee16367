// Library management: proposing a free database name, creating, renaming,
// deleting and selecting libraries of the session's account.
//
// A library's database is made and removed either as a file of the
// database folder (LibraryDatabases.h) or, when the folder lies on the
// database host and is not reachable from here, by the external functions
// F_CREATEDB and F_DROPDB of the module "tavenor", declared in and called
// through the blank library's connection with the server's library key
// (LibraryFunctionKey), without which the module refuses. Client names
// reach SQL only as bound parameters and paths only after
// isLibraryFileName.
//
// The DBS statements always go to the account's main library, through a
// connection of their own, so no selection is switched for them.

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "platform/db/DbError.h"
#include "platform/fs/FileNames.h"
#include "platform/text/LogText.h"
#include "server/core/BackupRequests.h"
#include "server/core/ConnectionLoading.h"
#include "server/core/DataFolders.h"
#include "server/core/DiskSpace.h"
#include "server/core/LibraryFileName.h"
#include "server/core/LibraryFolders.h"
#include "server/core/Secrets.h"
#include "server/core/ServerGlobals.h"
#include "server/methods/LibraryDatabases.h"
#include "server/methods/ServerMethodsUnit1.h"

namespace stdfs = std::filesystem;

namespace ostrel::methods {

namespace {

constexpr int kMaxUniqueDbNumber = 1001;

constexpr const char* kDropCreateDb = "DROP EXTERNAL FUNCTION F_CREATEDB";
constexpr const char* kDeclareCreateDb =
    "DECLARE EXTERNAL FUNCTION F_CREATEDB CSTRING(128), CSTRING(128), CSTRING(128) RETURNS INTEGER BY VALUE "
    "ENTRY_POINT 'CreateDb' MODULE_NAME 'tavenor'";
constexpr const char* kDropDropDb = "DROP EXTERNAL FUNCTION F_DROPDB";
constexpr const char* kDeclareDropDb =
    "DECLARE EXTERNAL FUNCTION F_DROPDB CSTRING(128), CSTRING(128), CSTRING(128) RETURNS INTEGER BY VALUE "
    "ENTRY_POINT 'DropDb' MODULE_NAME 'tavenor'";

bool exists(const std::string& path) {
  std::error_code ec;
  return stdfs::symlink_status(path, ec).type() != stdfs::file_type::not_found;
}

void createFolder(const std::string& path) {
  std::error_code ec;
  stdfs::create_directory(path, ec);
}

std::string stemOf(const std::string& fileName) { return fs::changeFileExt(fileName, ""); }

// A library whose files would be the server's own is refused with the
// reason, before anything is made or selected.
void refuseReservedName(const std::string& fileName) {
  if (!isReservedLibraryName(fileName)) return;
  throw std::runtime_error("The library name " + text::quotedForLog(fileName) + " is reserved: its connection file " +
                           text::quotedForLog(stemOf(fileName) + ".ini") +
                           " would be one of the server's own files. Choose another name.");
}

// What a new library takes at first: a copy of the blank database and of
// the plain files of the main data folder.
std::uint64_t newLibraryBytes(const std::string& blankDb, const std::string& mainDataFolder) {
  std::error_code ec;
  std::uint64_t bytes = stdfs::file_size(blankDb, ec);
  if (ec) bytes = 0;
  for (const auto& e : stdfs::directory_iterator(mainDataFolder, ec)) {
    std::error_code sizeError;
    if (e.symlink_status(sizeError).type() != stdfs::file_type::regular) continue;
    const std::uintmax_t size = e.file_size(sizeError);
    if (!sizeError) bytes += size;
  }
  return bytes;
}

}  // namespace

std::string TServerMethods1::GetUniqueDbName() {
  const std::string folder = localDbFolder(account_->folders());
  for (int n = 1; n <= kMaxUniqueDbNumber; ++n) {
    std::string candidate = "db" + std::to_string(n) + std::string(kLibraryFileExtension);
    if (!exists(folder + candidate)) return candidate;
  }
  return {};
}

bool TServerMethods1::CreateNewLibrary(const std::string& dbName, const std::string& dbFileName) {
  // The program's own database names are never libraries, also where the
  // account's folder does not hold them: DeleteLibrary could not remove one.
  if (!isLibraryFileName(dbFileName) || isProtectedDatabaseName(dbFileName)) return false;
  refuseReservedName(dbFileName);
  const Folders folders = account_->folders();
  const std::string root = DataDirRootOf(folders.DataDbDir);
  if (root.empty()) return false;
  // Refused with the reason when the account's quota or the disk cannot take it.
  const std::string dbFolder = localDbFolder(folders);
  SpaceClaim(folders, dbFolder).check(newLibraryBytes(dbFolder + kBlankDbName, root + "db/"));

  if (!createLibraryDatabase(folders, dbFileName)) return false;
  if (!runOnMainLibrary(folders, std::string("INSERT INTO ") + kTableDbs + " (DB_NAME, DB_FILE) VALUES (?, ?)",
                        {data::Value(dbName), data::Value(dbFileName)})) {
    // A name the DBS row cannot hold: the new database goes again, so a
    // refused library leaves no database behind.
    dropNewLibraryDatabase(folders, dbFileName);
    return false;
  }

  const std::string stem = stemOf(dbFileName);
  const std::string dataFolder = root + stem + "/";
  createFolder(dataFolder);
  // The new data folder gets its sub-folders as SetDataSubdirs makes them,
  // with the picture folder of the library selected now; this session's
  // folders and the account's view folder point into it afterwards.
  Folders created = folders;
  created.DataDbDir = dataFolder;
  applyDataSubdirs(created);
  CopyMainDataFiles(root, stem);
  CopyViewTemplates(root + "db/view/", dataFolder + "view/");
  return true;
}

bool TServerMethods1::RenameLibrary(const std::string& db0, const std::string& dbName1) {
  return runOnMainLibrary(account_->folders(), std::string("UPDATE ") + kTableDbs + " SET DB_NAME = ? WHERE DB_FILE = ?",
                          {data::Value(dbName1), data::Value(db0)});
}

bool TServerMethods1::DeleteLibrary(const std::string& dbFileName) {
  if (!isLibraryFileName(dbFileName) || isProtectedDatabaseName(dbFileName)) return false;
  const Folders folders = account_->folders();

  if (usesFileWay(folders)) {
    if (!exists(localDbFolder(folders) + dbFileName)) return false;
    CloseDbConnections();
    if (!dropLibraryDatabaseFile(folders, dbFileName, settings_.libraryDelete)) return false;
  } else {
    CloseDbConnections();
    BlankSQLDataSet.close();
    BlankSQLConnection.open();  // a failure reaches the client; nothing is deleted
    const int result = callLibraryFunction(kDropDropDb, kDeclareDropDb, "F_DROPDB", localDbFolder(folders), dbFileName);
    // A database that is still there (in use, refused) keeps its folder and row.
    if (result != 0 && result != ENOENT) return false;
  }

  // A restore of this library still waiting to be put in place, or a
  // request for it not yet carried out, would otherwise act on a new
  // library made later under the same name.
  DiscardRequestsOf(folders.AppDir, account_->accountId(), dbFileName);
  std::error_code ec;
  for (const std::string& waiting : {dbFileName, dbFileName + ".part"})
    stdfs::remove(localDbFolder(folders) + kRestoreWaitFolder + waiting, ec);

  const std::string root = DataDirRootOf(folders.DataDbDir);
  const std::string stem = stemOf(dbFileName);
  if (root.empty() || !stdfs::is_directory(stdfs::symlink_status(root + stem, ec)))
    throw std::runtime_error("The data folder of library " + stem + " does not exist.");
  stdfs::remove_all(root + stem, ec);
  if (ec) throw std::runtime_error("Cannot delete the data folder of library " + stem + ": " + ec.message());

  // The main library's connection file and data folder are in force again,
  // for the account and for this session's library connections.
  Folders main;
  account_->modifyFolders([&](Folders& f) {
    f.DbIniName = kTemplateIniName;
    f.DataDbDir = root + "db/";
    main = f;
  });
  takeLibrary(main);
  runOnMainLibrary(folders, std::string("DELETE FROM ") + kTableDbs + " WHERE DB_FILE = ?", {data::Value(dbFileName)});
  return true;
}

bool TServerMethods1::SetLibraryDB(const std::string& dbFileName) {
  if (!isLibraryFileName(dbFileName)) return false;
  refuseReservedName(dbFileName);
  try {
    const std::string stem = stemOf(dbFileName);
    // One change under the account's lock: sessions that start meanwhile
    // see the old selection or the new one, never a mix, and the
    // connection files are whole before anyone reads them. This session
    // takes the selection it made, whatever another session or a login of
    // the account selects right after.
    Folders selected;
    account_->modifyFolders([&](Folders& f) {
      f.ImgFolderName = stem + "_img";
      const std::string root = DataDirRootOf(f.DataDbDir);
      if (!root.empty()) {
        f.DataRootDir = root;
        f.DataDbDir = root + stem + "/";
      }
      f.ViewFolder = f.DataDbDir + "view/";
      const std::string ini = f.DataDbDir + stem + ".ini";
      updateDbIniFile(f, ini);
      updateBlankIniFile(f, ini);
      selected = f;
    });
    applyDataSubdirs(selected);
    takeLibrary(selected);
    CloseDbConnections();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool TServerMethods1::createLibraryDatabase(const Folders& folders, const std::string& fileName) {
  if (usesFileWay(folders)) return createLibraryDatabaseFile(folders, fileName).ok();
  try {
    return callLibraryFunction(kDropCreateDb, kDeclareCreateDb, "F_CREATEDB", localDbFolder(folders), fileName) == 0;
  } catch (const std::exception&) {
    return false;
  }
}

void TServerMethods1::dropNewLibraryDatabase(const Folders& folders, const std::string& fileName) {
  if (usesFileWay(folders)) {
    dropLibraryDatabaseFile(folders, fileName, settings_.libraryDelete);
    return;
  }
  try {
    callLibraryFunction(kDropDropDb, kDeclareDropDb, "F_DROPDB", localDbFolder(folders), fileName);
  } catch (const std::exception&) {
  }
}

// Declares the external function afresh on the blank library (dropping an
// older declaration first; either may fail harmlessly when another session
// does the same) and calls it with the host-side folder, the file name and
// the library key. Returns its result; throws when the call itself fails
// or no key is set.
int TServerMethods1::callLibraryFunction(const char* dropText, const char* declareText, const std::string& function,
                                         const std::string& folder, const std::string& fileName) {
  const std::string key = LibraryFunctionKey();
  if (key.empty()) throw db::DbError("No library key is set (OSTREL_LIBRARY_KEY or LibraryKey in secrets.conf).");
  BlankSQLDataSet.close();
  for (const char* ddl : {dropText, declareText}) {
    try {
      BlankSQLConnection.executeDirect(ddl);
    } catch (const db::DbError&) {
    }
  }
  BlankSQLDataSet.setCommandText("SELECT " + function + "(?, ?, ?) FROM RDB$DATABASE");
  BlankSQLDataSet.setParams({data::Value(folder), data::Value(fileName), data::Value(key)});
  BlankSQLDataSet.open();
  const data::Value result = BlankSQLDataSet.rows().at(0).at(0);
  BlankSQLDataSet.close();
  BlankSQLDataSet.setParams({});
  if (const auto* value = std::get_if<std::int32_t>(&result)) return *value;
  throw db::DbError(function + " gave no result");
}

// Runs one statement on the account's main library "db.fdb", tuned by the
// main data folder's connection file "db.ini"; false when it fails.
bool TServerMethods1::runOnMainLibrary(const Folders& folders, const std::string& sql,
                                       const std::vector<data::Value>& params) {
  db::ParamList base = designTimeParams();
  base.set("ServerCharSet", "UTF8");
  base.set("UseUnicode", "True");
  db::SqlConnection connection(kMainDbName);
  connection.setParams(base);
  loadConnectionFile(connection, kMainDbName, DataDirRootOf(folders.DataDbDir) + "db/" + kTemplateIniName,
                     LibraryDatabase(folders, kMainDbName), folders, base);
  try {
    connection.execute(sql, params);
    connection.close();
    return true;
  } catch (const db::DbError&) {
    return false;
  }
}

}  // namespace ostrel::methods
