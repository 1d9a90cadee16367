#pragma once
// The monitor's folders and the files it settles at start-up.
//
// The monitor finds the server's files by the server's own rules: the
// program folder, then "datadir.txt" (line 1 a database folder, line 2 a
// data root). Its values are process-wide and used on the main thread
// only; every folder value ends in "/".

#include <string>

namespace ostrel::monitor {

inline constexpr const char* kServLogIniName = "servlog.ini";

// The program folder, set by the program's start-up before the window is
// made; empty until then.
const std::string& AppDir();
void setAppDir(const std::string& appDir);
// The data folder of the main library: AppDir + "data/db/", or line 2 of
// "datadir.txt" + "db/".
const std::string& DataDbDir();
// The folder of the database files: AppDir + "db/", or line 1 of
// "datadir.txt"; may begin with a database host.
const std::string& DbFilesDir();
// The session log's connection file name in DataDbDir ("servlog.ini").
const std::string& LogIniName();

// Derives DataDbDir and DbFilesDir from AppDir (nothing at all when AppDir
// is empty), rewrites the session log's connection file and writes the six
// service scripts. Throws when a script cannot be written; the scripts
// after it are not written then, the folder values are all set already.
void SetupFolders();

// Sets LogIniName to the file-name part of `path` and points that file in
// DataDbDir at DbFilesDir + "servlog.fdb" (at AppDir + "db/servlog.fdb",
// embedded, as the server opens it, when DbFilesDir names a database
// host): line 1 becomes the section
// "[servlog.fdb]" and the key Database gets the path (appended when
// missing). A missing, empty or read-only file stays as it was; the
// monitor never creates it.
void UpdateLogIni(const std::string& path);

// The session log database the monitor opens, as UpdateLogIni points the
// connection file at it; the connection file itself never says where.
std::string LogDatabase();

// Writes the install and uninstall script of each service into AppDir,
// for the unit folder in force (service::unitFolder(): $OSTREL_UNIT_DIR,
// else /etc/systemd/system/). Scripts edited by hand are overwritten.
// Throws when a script cannot be written.
void WriteServiceBatchFiles();

}  // namespace ostrel::monitor
