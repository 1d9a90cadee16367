#pragma once
// Deriving the process-wide folders from the program folder, the optional
// "datadir.txt" and the environment, and keeping the connection files in
// step with them. No routine here reports a missing or unreadable file: a
// wrong layout shows when a connection opens the database it names.

#include <cstdint>
#include <string>

#include "server/methods/ServerGlobals.h"

namespace ostrel::methods {

// Derives every folder value from AppDir and AccountSubDir (and
// "datadir.txt" in AppDir), selects the main library again and rewrites the
// connection files, all under the write lock: no reader sees folders and
// connection files that do not belong together. Does nothing while AppDir
// is empty.
void InitDataFolders();

// Sets AccountSubDir (an account name plus "/", or empty) and runs
// InitDataFolders in the same locked step, so that two accounts switching
// at once cannot mix their folders.
void SwitchAccount(const std::string& accountSubDir);

// Makes the library connection file `path` current: DbIniName becomes its
// file name; created from the template "db.ini" of AppDir when missing; its
// header becomes the database file name (extension ".fdb") and its
// Database the database folder plus that name. A path without a folder
// means DataDbDir.
void UpdateDbIniFile(const std::string& path);

// The same for "blank.ini" in the folder of `path` (whose file name is not
// used); DbIniName is kept.
void UpdateBlankIniFile(const std::string& path);

// LogIniName becomes the file name of `path`; then the session log, accounts
// and web log connection files of the program folder are pointed at their
// databases in AppDir + "db/" when they exist (never created).
void UpdateLogIniFiles(const std::string& path);

// Appends "/" to a non-empty path that does not end in a folder separator.
// A trailing '\' counts as one, so a host-side path written with
// backslashes in "datadir.txt" is kept as written.
void AddTrailingBackslash(std::string& path);

// Size of the first file matching `path` (wildcards '*' and '?' allowed in
// the file-name part); -1 when none.
std::int64_t GetFileSizeByName(const std::string& path);

// The machine's name, at most 15 characters.
std::string GetComputerNameStr();

// Splits DbFilesDir into the database host and the folder as that host sees
// it (see splitDbHostOf).
void SplitDbHost(std::string& host, std::string& path);

// Splits a database folder value:
//  - "//host/path" gives host and "/path"; the backslash form
//    "\\host\path" gives host and "path"; without a separator after the host
//    the path is empty;
//  - a value whose first '.' is among its first four characters is a host, a
//    colon and a path ("10.0.0.5:/srv/db/", "10.0.0.5/3051:/srv/db/" keeps
//    the port with the host); without a colon it is all host;
//  - anything else, and every value beginning with '/', is a local folder:
//    the host is empty and the path is the value.
void splitDbHostOf(const std::string& dbFilesDir, std::string& host, std::string& path);

}  // namespace ostrel::methods
