#pragma once
// Where everything lies in a program folder, and the connection files that
// tell each connection which database file to open.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "server/core/ProgramFolder.h"

namespace ostrel::setup {

struct ProgramFolderPaths {
  // `root` is made absolute and normalised.
  explicit ProgramFolderPaths(const std::filesystem::path& root);

  std::filesystem::path root;             // the program folder (AppDir)
  std::filesystem::path dbDir;            // db/: every database file
  std::filesystem::path dataRoot;         // data/: root of the data folders
  std::filesystem::path dataDbDir;        // data/db/: the main library's data folder
  std::filesystem::path backupDir;        // backup/
  std::filesystem::path restoreDir;       // restore/
  std::filesystem::path accountTemplate;  // blank_db/: copied for each hosted account
  std::filesystem::path firebirdRoot;     // firebird/: the private Firebird root
  std::filesystem::path udfDir;           // udf/: the external function module libtavenor.so

  // The program folder as text with a trailing "/".
  std::string dir() const;

  std::filesystem::path libraryDb() const { return dbDir / "db.fdb"; }
  std::filesystem::path blankDb() const { return dbDir / "blank.fdb"; }
  std::filesystem::path servlogDb() const { return dbDir / "servlog.fdb"; }
  std::filesystem::path usersDb() const { return dbDir / "users.fdb"; }
  std::filesystem::path weblogDb() const { return dbDir / "weblog.fdb"; }
  std::filesystem::path templateLibraryDb() const { return accountTemplate / methods::kDbFolder / "db.fdb"; }
  std::filesystem::path templateBlankDb() const { return accountTemplate / methods::kDbFolder / "blank.fdb"; }
  std::filesystem::path loginsFile() const { return root / "program-logins.txt"; }

  // Every database file a new program folder holds.
  std::vector<std::filesystem::path> databases() const;
  // Every folder a new program folder holds, parents before children.
  std::vector<std::filesystem::path> folders() const;
};

// The template "db.ini" of the program folder: one section, the complete
// driver parameter set, `Database` empty. Lines end in CR LF.
std::string templateConnectionText();

// A connection file: "[<section>]", then the template's keys with
// `Database` set to `database`.
std::string connectionFileText(std::string_view section, const std::filesystem::path& database);

// Writes the template "db.ini" and every connection file of the folder
// (data/db/db.ini, blank.ini, servlog.ini; db/users.ini, weblog.ini; and
// blank_db/data/db/db.ini, blank.ini), each pointing at its database in
// this folder. Used after building a folder and after copying one.
// Throws SetupError (File) when a file cannot be written.
void writeConnectionFiles(const ProgramFolderPaths& paths);

// Points the library databases at the Firebird server `host` ("host" or
// "host/port"), which reads them in the folder's db/ under the same path:
// "datadir.txt" gets the database folder as `host` + ":" + db/ (so the
// server derives every library connection from it), and the main library's
// "db.ini" and "blank.ini" name the server. The session log, accounts and
// web log databases stay embedded. Throws SetupError (File).
void writeDatabaseHostFiles(const ProgramFolderPaths& paths, const std::string& host);

// Writes `content` to `file`, replacing it. Throws SetupError (File).
void writeTextFile(const std::filesystem::path& file, std::string_view content);

}  // namespace ostrel::setup
