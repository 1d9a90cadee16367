#pragma once
// Process-wide values of the server: the folder layout, the selected
// library, the options read at start-up and the program login pairs, with
// the constants that go with them.
//
// Every session and thread shares these values. They sit behind one
// reader/writer lock: readers take a consistent copy (currentFolders()), and
// writers change related values together, so nobody sees a half-updated set.
// Folder values end in "/" once InitDataFolders has run (empty ones stay
// empty).

#include <functional>
#include <string>

namespace ostrel::methods {

// ---- Constants ------------------------------------------------------------

inline constexpr const char* kServLogDbName = "servlog.fdb";
inline constexpr const char* kServLogIniName = "servlog.ini";
inline constexpr const char* kUsersDbName = "users.fdb";
inline constexpr const char* kUsersIniName = "users.ini";
inline constexpr const char* kWeblogDbName = "weblog.fdb";
inline constexpr const char* kWeblogIniName = "weblog.ini";
inline constexpr const char* kGbakName = "gbak";
inline constexpr const char* kGfixName = "gfix";
inline constexpr const char* kBusyFlagName = "backup.$$$";          // in DbFilesDir
inline constexpr const char* kBackupRequestIniName = "ostrel_br.ini";  // in AppDir
inline constexpr const char* kOptionsIniName = "ostrel.ini";           // in AppDir
inline constexpr const char* kAllowedAddressesName = "ostrelip.txt";   // in AppDir
inline constexpr const char* kDbUser = "SYSDBA";
inline constexpr const char* kLoopbackHostName = "localhost";
inline constexpr const char* kDataDirFileName = "datadir.txt";  // in AppDir
inline constexpr const char* kBlankIniName = "blank.ini";
inline constexpr const char* kBlankDbName = "blank.fdb";
inline constexpr const char* kMainDbName = "db.fdb";
inline constexpr const char* kTemplateIniName = "db.ini";  // template in AppDir
inline constexpr const char* kDefaultImgFolderName = "db_img";
inline constexpr const char* kStatIniName = "stat.ini";
inline constexpr const char* kCustViewIniName = "custview.ini";
inline constexpr const char* kFbClientLibName = "libfbclient.so";  // in AppDir
// A client library of at least this size in the program folder means
// libraries are created and deleted as plain files.
inline constexpr long long kMinFullFbClientSize = 1'000'000;

inline constexpr const char* kTableLibrary = "LIBRARY";
inline constexpr const char* kTableLibCopies = "LIB_COPIES";
inline constexpr const char* kTableLibraryNew = "LIBRARY_NEW";
inline constexpr const char* kTableLibraryLost = "LIBRARY_LOST";
inline constexpr const char* kTableBorrowers = "BORROWERS";
inline constexpr const char* kTableBorrowersNew = "BORROWERS_NEW";
inline constexpr const char* kTableBorrowersOld = "BORROWERS_OLD";
inline constexpr const char* kTableLoan = "LOAN";
inline constexpr const char* kTableOldLoans = "OLD_LOANS";
inline constexpr const char* kTableReserve = "RESERVE";
inline constexpr const char* kTableFines = "FINES";
inline constexpr const char* kTableDbs = "DBS";
inline constexpr const char* kTableOptions = "OPTIONS";
inline constexpr const char* kColumnCopyNotes = "COPY_NOTES";
inline constexpr const char* kColumnPrintC = "PRINT_C";

// Block size of the file upload and download loops.
inline constexpr int kFileBlockSize = 1024;

// ---- Process-wide values --------------------------------------------------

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

// The values that together name the library the server works on.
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

// A consistent copy of the folder values.
Folders currentFolders();

// Runs `reader` with the folder values while holding the read lock, so that
// files the writers keep in step with the folders (the connection files) can
// be read consistently with them. `reader` may read any value of this header
// (the thread does not take the lock twice) but must not change one: that
// throws std::logic_error.
void readFolders(const std::function<void(const Folders&)>& reader);

// Changes any folder values together under the write lock. `change` may
// read and set other values of this header on the same thread.
void modifyFolders(const std::function<void(Folders&)>& change);

void setAppDir(const std::string& appDir);
void setAccountSubDir(const std::string& accountSubDir);
void setViewFolder(const std::string& viewFolder);

SelectedLibrary selectedLibrary();
void setSelectedLibrary(const SelectedLibrary& library);

bool NoAuthCheck();
void setNoAuthCheck(bool on);

std::string ServerPort();
void setServerPort(const std::string& port);

int SessionTimeout();
void setSessionTimeout(int minutes);

ProgramLogins programLogins();
void setProgramLogins(const ProgramLogins& logins);

// Puts every value back to its start value (for tests and restarts).
void resetServerGlobals();

}  // namespace ostrel::methods
