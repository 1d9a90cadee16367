#pragma once
// The layout of a program folder, shared by the setup tool that builds it,
// the server that runs in it and the monitor that watches it:
//
//   db/          the main library's databases and the program's own:
//                session log, accounts and web log
//   data/        the data folders' root; data/db/ is the main library's
//                data folder and holds the session log's connection file
//   backup/      backups            restore/   safety copies of restores
//   blank_db/    the template copied for each hosted account
//   firebird/    the private Firebird root
//   udf/         the external function module the database server loads
//
// A hosted account's folder, "<account>/" in the program folder, repeats
// db/, data/db/, backup/ and restore/ for its own libraries.
//
// The folder names come without a separator, to be joined as paths; the
// functions take a program folder `appDir` that ends in "/" and give a
// folder that ends in "/".

#include <string>

namespace ostrel::methods {

inline constexpr char kDbFolder[] = "db";
inline constexpr char kDataFolder[] = "data";
inline constexpr char kBackupFolder[] = "backup";
inline constexpr char kRestoreFolder[] = "restore";
inline constexpr char kAccountTemplateFolder[] = "blank_db";
inline constexpr char kFirebirdFolder[] = "firebird";
inline constexpr char kUdfFolder[] = "udf";
// The view templates' folder inside a data folder.
inline constexpr char kViewFolder[] = "view";

// The folder of the account `accountSubDir` ("<account>/", or empty for
// the main library).
inline std::string AccountDir(const std::string& appDir, const std::string& accountSubDir) {
  return appDir + accountSubDir;
}

// Where an account's databases lie unless "datadir.txt" says otherwise.
inline std::string AccountDbDir(const std::string& appDir, const std::string& accountSubDir) {
  return AccountDir(appDir, accountSubDir) + kDbFolder + "/";
}

// An account's data folder, unless "datadir.txt" says otherwise.
inline std::string AccountDataDbDir(const std::string& appDir, const std::string& accountSubDir) {
  return AccountDir(appDir, accountSubDir) + kDataFolder + "/" + kDbFolder + "/";
}

inline std::string AccountBackupDir(const std::string& appDir, const std::string& accountSubDir) {
  return AccountDir(appDir, accountSubDir) + kBackupFolder + "/";
}

inline std::string AccountRestoreDir(const std::string& appDir, const std::string& accountSubDir) {
  return AccountDir(appDir, accountSubDir) + kRestoreFolder + "/";
}

// The root of the data folders, unless "datadir.txt" says otherwise.
inline std::string DataRootDir(const std::string& appDir) { return appDir + kDataFolder + "/"; }

// The program's own db/: the session log, accounts and web log databases
// (and their connection files) always lie here, whatever "datadir.txt" or
// an account say.
inline std::string ProgramDbDir(const std::string& appDir) { return AccountDbDir(appDir, ""); }

// The program folder's own data/db/: the session log's connection file
// always lies here.
inline std::string ProgramDataDbDir(const std::string& appDir) { return AccountDataDbDir(appDir, ""); }

inline std::string AccountTemplateDir(const std::string& appDir) { return appDir + kAccountTemplateFolder + "/"; }

}  // namespace ostrel::methods
