#pragma once
// A fresh, complete program folder for one test, removed afterwards.
//
// The first ProgramFolder of a test process builds a template folder with
// the real builder (all delivered databases, files and folders); every
// ProgramFolder is then a copy of it with its connection files pointed at
// its own databases. Copying closed database files is valid for Firebird
// and much faster than building each time. The template is built under
// the process's Firebird root (the test main's), never the folder's own.

#include <filesystem>
#include <string>

#include "tests/support/TempDir.h"
#include "tools/setup/ProgramFolderLayout.h"
#include "tools/setup/ProgramLogins.h"

namespace ostrel::test {

class ProgramFolder {
 public:
  ProgramFolder();
  // The program folder as the sub-folder `subfolder` of a fresh temporary
  // folder, so that a test can put files of its own beside it.
  explicit ProgramFolder(const std::string& subfolder);
  ProgramFolder(const ProgramFolder&) = delete;
  ProgramFolder& operator=(const ProgramFolder&) = delete;

  // The program folder (AppDir) as text with a trailing "/".
  std::string dir() const { return paths_.dir(); }
  const std::filesystem::path& path() const { return paths_.root; }
  // Every folder and database path of the program folder.
  const setup::ProgramFolderPaths& paths() const { return paths_; }

  std::filesystem::path libraryDb() const { return paths_.libraryDb(); }
  std::filesystem::path blankDb() const { return paths_.blankDb(); }
  std::filesystem::path servlogDb() const { return paths_.servlogDb(); }
  std::filesystem::path usersDb() const { return paths_.usersDb(); }
  std::filesystem::path weblogDb() const { return paths_.weblogDb(); }

  // Points the folder's library databases at a Firebird server: line 1 of
  // "datadir.txt" becomes `host` (as "127.0.0.1/3050"), a colon and the
  // folder's database folder, which that server reads directly. The
  // session log, accounts and web log databases stay embedded. The test
  // servers' user gets the rights the setup tool grants a database
  // server's user (setup::grantDatabaseHostAccess).
  void useDatabaseHost(const std::string& host) const;

  // The program logins of every library database in the folder (the same
  // for all ProgramFolders of one test process).
  const setup::ProgramLogins& logins() const;

 private:
  TempDir temp_;
  setup::ProgramFolderPaths paths_;
};

}  // namespace ostrel::test
