#pragma once
// Builds a complete program folder: the delivered databases made from the
// embedded schema scripts, the data, backup and restore folders, the
// connection files, the server options, the account template, the private
// Firebird root and freshly generated program logins.
//
// The builder never touches the environment: the caller decides which
// Firebird root the process uses before its first attach (the tool points
// FIREBIRD at the new folder's root; tests use their own).

#include <filesystem>

#include "tools/setup/FirebirdAttachment.h"
#include "tools/setup/ProgramFolderLayout.h"
#include "tools/setup/ProgramLogins.h"

namespace ostrel::setup {

struct BuildOptions {
  // Replace the delivered databases of a folder that already holds some;
  // without it such a folder is refused and left untouched.
  bool force = false;
  // Login for creating the databases; an empty password means
  // defaultSysdbaPassword().
  DatabaseLogin login;
  // The external function module to install in udf/ (libtavenor.so of the
  // build); none when empty.
  std::filesystem::path tavenorModule;
  // A Firebird server ("host" or "host/port") that serves the library
  // databases from the folder's db/; embedded when empty.
  std::string dbHost;
};

struct BuildResult {
  ProgramFolderPaths paths;
  ProgramLogins logins;
};

// Builds the program folder at `dir` (created when missing). Throws
// SetupError: FolderNotWritable, DatabaseExists, Firebird, File or Script.
BuildResult buildProgramFolder(const std::filesystem::path& dir, const BuildOptions& options = {});

// The real file of the Firebird client library this process uses.
std::filesystem::path systemFbClientLibrary();

}  // namespace ostrel::setup
