#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <string>

#include "tests/support/ProgramFolder.h"
#include "tests/support/TempDir.h"
#include "tests/tools/setup/SetupTestHelpers.h"
#include "tools/setup/ProgramFolderBuilder.h"
#include "tools/setup/SetupError.h"

namespace fs = std::filesystem;

namespace ostrel::setup {
namespace {

using test::openDatabase;
using test::readFile;
using test::scalar;

const std::string kTemplateDbIni =
    "[db.fdb]\r\n"
    "DriverName=Firebird\r\n"
    "Database=\r\n"
    "RoleName=\r\n"
    "User_Name=SYSDBA\r\n"
    "Password=\r\n"
    "SQLDialect=3\r\n"
    "IsolationLevel=ReadCommitted\r\n"
    "WaitOnLocks=True\r\n"
    "CommitRetain=False\r\n"
    "BlobSize=-1\r\n"
    "TrimChar=False\r\n";

// The template with its header and Database line replaced.
std::string expectedConnectionFile(const std::string& section, const fs::path& database) {
  std::string text = kTemplateDbIni;
  text.replace(0, text.find("\r\n"), "[" + section + "]");
  const std::string emptyDatabase = "Database=\r\n";
  text.replace(text.find(emptyDatabase), emptyDatabase.size(), "Database=" + database.string() + "\r\n");
  return text;
}

bool isAlphanumeric(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalnum(c) != 0; });
}

TEST(ProgramFolderBuildTest, BuildsTheCompleteFolder) {
  test::TempDir temp;
  const fs::path root = temp.path() / "prog";
  const BuildResult built = buildProgramFolder(root);
  const ProgramFolderPaths& p = built.paths;
  EXPECT_EQ(p.dir(), root.string() + "/");

  for (const char* folder : {"db", "data", "data/db", "data/db/view", "data/db/db_img", "data/db/cover_img",
                             "data/styles", "data/scripts", "backup", "restore", "blank_db/db", "blank_db/data/db",
                             "firebird", "firebird/intl", "firebird/bin"}) {
    EXPECT_TRUE(fs::is_directory(root / folder)) << folder;
  }
  for (const char* db : {"db/db.fdb", "db/blank.fdb", "db/servlog.fdb", "db/users.fdb", "db/weblog.fdb",
                         "blank_db/db/db.fdb", "blank_db/db/blank.fdb"}) {
    EXPECT_TRUE(fs::is_regular_file(root / db)) << db;
  }
  EXPECT_FALSE(fs::exists(root / ".ostrel-setup.tmp"));

  // Connection files: the template, then one per database pointing at it.
  EXPECT_EQ(readFile(root / "db.ini"), kTemplateDbIni);
  struct Ini {
    const char* file;
    const char* section;
    const char* database;
  } inis[] = {
      {"data/db/db.ini", "db.fdb", "db/db.fdb"},
      {"data/db/blank.ini", "blank.fdb", "db/blank.fdb"},
      {"data/db/servlog.ini", "servlog.fdb", "db/servlog.fdb"},
      {"db/users.ini", "users.fdb", "db/users.fdb"},
      {"db/weblog.ini", "weblog.fdb", "db/weblog.fdb"},
      {"blank_db/data/db/db.ini", "db.fdb", "blank_db/db/db.fdb"},
      {"blank_db/data/db/blank.ini", "blank.fdb", "blank_db/db/blank.fdb"},
  };
  for (const Ini& ini : inis) {
    SCOPED_TRACE(ini.file);
    EXPECT_EQ(readFile(root / ini.file), expectedConnectionFile(ini.section, root / ini.database));
  }

  EXPECT_NE(readFile(root / "ostrel.ini").find("Port=930\r\n"), std::string::npos);
  EXPECT_EQ(readFile(root / "ostrelip.txt"), "");
  // The client library link selects plain-file library management.
  EXPECT_TRUE(fs::is_symlink(root / "libfbclient.so"));
  EXPECT_GE(fs::file_size(root / "libfbclient.so"), 1000000u);
  EXPECT_NE(readFile(root / "firebird/firebird.conf").find("SuperClassic"), std::string::npos);

  // The logins file is private and holds the pairs of every OPTIONS row.
  const fs::path loginsFile = root / "program-logins.txt";
  EXPECT_EQ(fs::status(loginsFile).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  const std::string loginsText = readFile(loginsFile);
  EXPECT_NE(loginsText.find("\"Ladmin\""), std::string::npos);
  const auto file = test::readKeyValues(loginsFile);
  const std::vector<std::string> columns = {"ADMIN_ID", "ADMIN_PASS", "IO_ID",     "IO_PASS",
                                            "ADD_ID",   "ADD_PASS",   "SEARCH_ID", "SEARCH_PASS"};
  for (const std::string& c : columns) ASSERT_EQ(file.count(c), 1u) << c;
  EXPECT_EQ(file.at("ADMIN_ID"), "admin");
  EXPECT_EQ(file.at("IO_ID"), "io");
  EXPECT_EQ(file.at("ADD_ID"), "add");
  EXPECT_EQ(file.at("SEARCH_ID"), "search");
  std::set<std::string> passwords;
  for (const char* c : {"ADMIN_PASS", "IO_PASS", "ADD_PASS", "SEARCH_PASS"}) {
    EXPECT_EQ(file.at(c).size(), 16u) << c;
    EXPECT_TRUE(isAlphanumeric(file.at(c))) << c;
    passwords.insert(file.at(c));
  }
  EXPECT_EQ(passwords.size(), 4u);
  EXPECT_EQ(built.logins.adminPass, file.at("ADMIN_PASS"));

  for (const fs::path& library : {p.libraryDb(), p.blankDb(), p.templateLibraryDb(), p.templateBlankDb()}) {
    SCOPED_TRACE(library.string());
    auto db = openDatabase(library);
    const auto rows =
        db.query("SELECT ADMIN_ID, ADMIN_PASS, IO_ID, IO_PASS, ADD_ID, ADD_PASS, SEARCH_ID, SEARCH_PASS FROM OPTIONS");
    ASSERT_EQ(rows.size(), 1u);
    for (size_t i = 0; i < columns.size(); ++i) EXPECT_EQ(rows[0][i].value_or("<null>"), file.at(columns[i]));
  }
}

TEST(ProgramFolderBuildTest, TwoBuildsGetDifferentLogins) {
  // Built in the same process: the template of ProgramFolder and a second
  // folder must not share passwords.
  test::ProgramFolder first;
  test::TempDir temp;
  const BuildResult second = buildProgramFolder(temp.path());
  EXPECT_NE(first.logins().adminPass, second.logins.adminPass);
  EXPECT_NE(first.logins().ioPass, second.logins.ioPass);
}

TEST(ProgramFolderBuildTest, RefusesWhatItMustNotTouch) {
  test::TempDir temp;
  test::writeFile(temp.path() / "plain-file", "x");
  try {
    buildProgramFolder(temp.path() / "plain-file");
    ADD_FAILURE() << "a file was taken for a folder";
  } catch (const SetupError& e) {
    EXPECT_EQ(e.kind(), SetupError::Kind::FolderNotWritable);
  }
  try {
    buildProgramFolder(temp.path() / "plain-file" / "below");
    ADD_FAILURE() << "a folder below a file was created";
  } catch (const SetupError& e) {
    EXPECT_EQ(e.kind(), SetupError::Kind::FolderNotWritable);
  }

  // A folder with databases is refused before anything changes.
  test::ProgramFolder folder;
  const std::string before = readFile(folder.libraryDb());
  const std::string loginsBefore = readFile(folder.paths().loginsFile());
  try {
    buildProgramFolder(folder.path());
    ADD_FAILURE() << "existing databases were not noticed";
  } catch (const SetupError& e) {
    EXPECT_EQ(e.kind(), SetupError::Kind::DatabaseExists);
    EXPECT_NE(std::string(e.what()).find("db/db.fdb"), std::string::npos) << e.what();
  }
  EXPECT_EQ(readFile(folder.libraryDb()), before);
  EXPECT_EQ(readFile(folder.paths().loginsFile()), loginsBefore);

  // Any one delivered database is enough to refuse.
  test::TempDir partial;
  test::writeFile(partial.path() / "blank_db/db/blank.fdb", "");
  EXPECT_THROW(buildProgramFolder(partial.path()), SetupError);
  EXPECT_FALSE(fs::exists(partial.path() / "db"));
}

TEST(ProgramFolderBuildTest, ProgramFoldersAreSeparateCopies) {
  fs::path firstRoot;
  {
    test::ProgramFolder a;
    test::ProgramFolder b;
    firstRoot = a.path();
    ASSERT_NE(a.dir(), b.dir());
    EXPECT_EQ(a.dir().back(), '/');
    EXPECT_EQ(readFile(a.paths().dataDbDir / "db.ini"), expectedConnectionFile("db.fdb", a.libraryDb()));
    EXPECT_EQ(readFile(b.paths().dataDbDir / "servlog.ini"), expectedConnectionFile("servlog.fdb", b.servlogDb()));
    EXPECT_EQ(fs::status(b.paths().loginsFile()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    auto dbA = openDatabase(a.libraryDb());
    dbA.execute("INSERT INTO DBS (DB_NAME, DB_FILE) VALUES ('Branch', 'db1.fdb')");
    EXPECT_EQ(scalar(dbA, "SELECT COUNT(*) FROM DBS"), "1");
    auto dbB = openDatabase(b.libraryDb());
    EXPECT_EQ(scalar(dbB, "SELECT COUNT(*) FROM DBS"), "0");
    EXPECT_EQ(scalar(dbB, "SELECT ADMIN_PASS FROM OPTIONS"), b.logins().adminPass);
  }
  EXPECT_FALSE(fs::exists(firstRoot));
}

}  // namespace
}  // namespace ostrel::setup
