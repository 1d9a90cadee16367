#pragma once
// A library's database file, made and removed "the file way": when the
// database folder has no host, or DirectDbFileAccess says its host-side
// folder is reachable from this machine under the same path. (The other
// way, through the external functions of the database host, runs on the
// module's blank connection; see LibraryMethods.cpp.)

#include <chrono>
#include <string>

#include "platform/db/DatabaseCopy.h"
#include "server/core/AccountContext.h"
#include "server/methods/ModuleSettings.h"

namespace ostrel::methods {

// Whether libraries of these folders are made and removed as files.
bool usesFileWay(const Folders& f);

// The database folder as this machine reaches its files: DbFilesDir, or
// the host-side path of a DbFilesDir that names a host.
std::string localDbFolder(const Folders& f);

// Makes the library database `fileName` (a checked library file name) as a
// consistent copy of "blank.fdb" of the database folder, through the
// service manager of the database host (the embedded engine without one).
// Never replaces an existing file.
db::CopyResult createLibraryDatabaseFile(const Folders& f, const std::string& fileName);

// Drops the library database `fileName` through the engine, which refuses
// while any other attachment holds it, waiting as `policy` says. True once
// the file is gone.
bool dropLibraryDatabaseFile(const Folders& f, const std::string& fileName, const LibraryDeletePolicy& policy);

}  // namespace ostrel::methods
