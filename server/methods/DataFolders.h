#pragma once
// Deriving an account's folders from the program folder, the optional
// "datadir.txt" and the environment, and keeping the connection files in
// step with them. No routine here reports a missing or unreadable file: a
// wrong layout shows when a connection opens the database it names.

#include <cstdint>
#include <string>

#include "server/methods/AccountContext.h"

namespace ostrel::methods {

// Derives the folder values of an account from the program folder
// `appDir`, the account's sub-folder (its name plus "/", or empty for the
// main library) and "datadir.txt" in the program folder. Writes nothing:
// the connection files are rewritten by RewriteConnectionFiles.
//
// A hosted account's database folder is AppDir + account + "/db/" as its
// own engine serves it: "127.0.0.1/<port>:" before the path. The engine is
// started here when it does not run (AccountEngines.h), which throws when
// it cannot be. The main library's is AppDir + "db/", or line 1 of
// "datadir.txt" (a database host, say).
Folders DeriveFolders(const std::string& appDir, const std::string& accountSubDir);

// The same values with a hosted account's database folder as the files lie
// on this machine (no host), for work on the files alone: starts no engine.
Folders DeriveFolderFiles(const std::string& appDir, const std::string& accountSubDir);

// Selects the main library of `f` again and rewrites the connection files
// its folders name: the library's and "blank.ini" in DataDbDir (made from
// the template when missing), and the session log, accounts and web log
// files of the program folder (only when they exist).
void RewriteConnectionFiles(Folders& f);

// The steps of RewriteConnectionFiles one by one; see
// AccountContext::UpdateDbIniFile and its neighbours.
void updateDbIniFile(Folders& f, const std::string& path);
void updateBlankIniFile(const Folders& f, const std::string& path);
void updateLogIniFiles(Folders& f, const std::string& path);

// Appends "/" to a non-empty path that does not end in a folder separator.
// A trailing '\' counts as one, so a host-side path written with
// backslashes in "datadir.txt" is kept as written.
void AddTrailingBackslash(std::string& path);

// Size of the first file matching `path` (wildcards '*' and '?' allowed in
// the file-name part); -1 when none.
std::int64_t GetFileSizeByName(const std::string& path);

// The machine's name, at most 15 characters.
std::string GetComputerNameStr();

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
