#pragma once
// The private Firebird root of a program folder.
//
// Several processes (server, monitor, gbak) share each database file in
// embedded mode, which needs ServerMode SuperClassic. That is a per-process
// setting read from the Firebird root named by the environment variable
// FIREBIRD, so every program points FIREBIRD at a root of its own folder
// before its first attach, unless the environment already names one.

#include <filesystem>
#include <string>
#include <vector>

namespace ostrel::db {

// Folder of the system's Firebird 3 files (intl, messages, plugins).
inline constexpr const char* kSystemFirebirdDir = "/usr/lib/x86_64-linux-gnu/firebird/3.0/";

// Creates (or completes) a Firebird root at `root`: firebird.conf with
// ServerMode = SuperClassic and a modest page cache, a copy of the
// international character set module, the message file, links bin/gbak and
// bin/gfix to the installed tools, and an empty lock/ folder. External
// functions may be loaded only from `udfFolder` (an absolute folder holding
// the module libtavenor.so); with none given, from nowhere. With
// `databaseFolders` given, the engine opens and creates databases only in
// those folder trees (DatabaseAccess Restrict) and no external table files
// (ExternalFileAccess None); without, anywhere.
// Returns an empty text on success, else the reason.
std::string createFirebirdRoot(const std::filesystem::path& root, const std::filesystem::path& udfFolder = {},
                               const std::vector<std::filesystem::path>& databaseFolders = {});

// The firebird.conf that createFirebirdRoot writes for these settings.
std::string firebirdConf(const std::filesystem::path& udfFolder,
                         const std::vector<std::filesystem::path>& databaseFolders);

// The line of firebird.conf that lets the engine load external functions
// from `udfFolder` only ("UdfAccess = Restrict <folder>"), or from nowhere
// when it is empty.
std::string udfAccessLine(const std::filesystem::path& udfFolder);

// The engine's lock folder for the root `root`, made when missing: a folder
// of the tmpfs /dev/shm named after the root's real path. Every program
// that uses one root (server, monitor, setup tool, and the gbak they
// start) shares its lock files whatever user runs it, and a full disk
// under the program folder never holds one of the engine's memory-mapped
// lock files, which end the process with a bus error when they grow into
// a page the disk cannot give and keep a restart from making them.
// `root`/lock when /dev/shm is no folder, or when the folder there is not
// a real folder of this user, of root, or of the owner of `root`/lock (the
// service user once the service is installed).
std::filesystem::path lockFolderFor(const std::filesystem::path& root);

// The folder in /dev/shm that lockFolderFor() uses for `root`, made or not.
std::filesystem::path sharedLockFolder(const std::filesystem::path& root);

// Sets FIREBIRD to `root` and FIREBIRD_LOCK to lockFolderFor(FIREBIRD),
// each only when the environment does not set it already, and makes the locale's character
// type UTF-8 (C.UTF-8, for the Firebird tools it starts as well) when it is
// not, so that paths beyond ASCII reach the engine. Must run before the process's first use of the Firebird client
// library, which reads them once.
void useFirebirdRoot(const std::filesystem::path& root);

// The root folder inside a program folder: AppDir + "firebird/".
std::filesystem::path programFirebirdRoot(const std::filesystem::path& appDir);

}  // namespace ostrel::db
