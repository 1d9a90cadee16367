#pragma once
// Constants of the server's file layout and the few values that every
// session and account shares: the program folder and the options read at
// start-up. Each value is read and written under a lock of its own kind, so
// any thread may use them.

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
inline constexpr const char* kBackupRequestLockName = "ostrel_br.lock";  // in AppDir
inline constexpr const char* kRunnerLockName = "ostrel_runner.lock";     // in AppDir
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
//
// Only what is truly the same for every account lives here: the program
// folder, the options read at start-up and the hosted-mode switch. The
// folders, the selected library and the login pairs of each account live in
// its AccountContext (AccountContext.h, AccountRegistry.h).

// The program folder as the program's start-up set it (InitDataFolders adds
// the trailing "/"); empty until then.
std::string AppDir();
void setAppDir(const std::string& appDir);

bool NoAuthCheck();
void setNoAuthCheck(bool on);

std::string ServerPort();
void setServerPort(const std::string& port);

int SessionTimeout();
void setSessionTimeout(int minutes);

// Puts every value back to its start value, drops every account context and
// ends the accounts' engines (for tests and restarts).
void resetServerGlobals();

}  // namespace ostrel::methods
