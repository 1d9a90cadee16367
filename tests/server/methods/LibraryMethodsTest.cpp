// Library management in-process: proposing names, creating, renaming,
// deleting and selecting libraries, the names refused, and what a
// selection moves; with the library databases embedded and on a Firebird
// server (where the databases are made through the server's service
// manager, or by the external functions when the database folder is not
// reachable as files).

#include <algorithm>
#include <filesystem>

#include "server/core/Secrets.h"
#include "server/methods/LibraryDatabases.h"
#include "tests/server/methods/ModuleFixture.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

namespace stdfs = std::filesystem;

namespace ostrel::test {
namespace {

using data::Value;

// Drives TServerMethods1's library calls against a program folder, once with embedded databases
// and once through the Firebird server, and checks what each call leaves behind: files, data
// folders, DBS rows in the main library and the account's folder selection. The fixture writes the
// title 'blank-mark' into the blank database before any module exists, so every library copied
// from it can be recognised. DBS is read straight from the main library file rather than through a
// module. Fresh modules from newModule() show what a new session of the account sees after a
// selection. Two further fixtures cover a hosted account and the server's external functions, and
// fileNamesIn lists a folder's entries sorted so they compare as one vector.
std::vector<std::string> fileNamesIn(const stdfs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : stdfs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class LibraryMethodsTest : public InBothDatabaseModes<ModuleFixture> {
 protected:
  // The skip check must follow the base SetUp, which skips in server mode where no server is
  // installed. The settings and the blank mark must be in place before newModule(), which uses the
  // settings as they stand at that point.
  void SetUp() override {
    ModuleFixture::SetUp();
    if (IsSkipped()) return;
    // A 10 ms interval and a count of 3 for library deletion, so the delete of an attached
    // database in DeleteFailuresKeepWhatTheyMust gives up quickly.
    moduleSettings.libraryDelete = {std::chrono::milliseconds(10), 3};
    // Every library created later is a copy of the blank database and so carries this title;
    // SelectionMovesTheWholeAccount expects {blank-mark, db2-mark} from db2.fdb.
    execute(folder.blankDb(), "INSERT INTO LIBRARY (IDNO, TITLE) VALUES (0, 'blank-mark')");
    module = newModule();
  }
  void TearDown() override {
    // The module is released before the base TearDown resets the server globals.
    module.reset();
    ModuleFixture::TearDown();
  }

  stdfs::path dbDir() const { return folder.paths().dbDir; }
  stdfs::path dataRoot() const { return folder.paths().dataRoot; }
  // Ends in '/', the form that the Folders strings and dataDir() use: dataDir("db2") is the data
  // root, then db2/.
  std::string dataDir(const std::string& stem) const { return (dataRoot() / stem).string() + "/"; }

  std::vector<data::Row> dbsRows() const {
    return query(folder.libraryDb(), "SELECT DB_NAME, DB_FILE FROM DBS ORDER BY DB_FILE");
  }
  // One DBS row in the column order of dbsRows(), name first and file second.
  static data::Row row(const std::string& name, const std::string& file) { return {Value(name), Value(file)}; }

  // The titles a fresh session of the main account reads from its library.
  std::vector<std::string> sessionTitles() {
    // A new module of the main account, so the result follows the account's current selection
    // rather than anything the fixture's module holds.
    auto session = newModule();
    session->ExecSQL("SELECT TITLE FROM LIBRARY ORDER BY TITLE");
    std::vector<std::string> titles;
    for (const auto& r : session->fetchProvider("DataSetProvider1").rows) titles.push_back(data::valueToText(r[0]));
    return titles;
  }

  std::unique_ptr<methods::TServerMethods1> module;
};

TEST_P(LibraryMethodsTest, UniqueNameIsTheFirstGapInTheDatabaseFolder) {
  struct Case {
    std::vector<std::string> files, folders;
    std::string expected;
  } cases[] = {
      {{}, {}, "db1.fdb"},
      {{"db1.fdb", "db2.fdb"}, {}, "db3.fdb"},
      {{"db2.fdb"}, {}, "db1.fdb"},
      {{}, {"db1.fdb"}, "db2.fdb"},
  };
  // Each case lays down its files and folders, asks for a name, then removes them again so the
  // next case starts from an empty database folder. The expected name is the lowest free dbN.fdb:
  // with only db2.fdb present it is db1.fdb, and a folder called db1.fdb counts as taken just like
  // a file.
  for (const Case& c : cases) {
    for (const auto& f : c.files) writeFile(dbDir() / f, "");
    for (const auto& f : c.folders) stdfs::create_directory(dbDir() / f);
    EXPECT_EQ(module->GetUniqueDbName(), c.expected);
    for (const auto& f : c.files) stdfs::remove(dbDir() / f);
    for (const auto& f : c.folders) stdfs::remove(dbDir() / f);
  }
  // With db1.fdb through db1001.fdb all present, no name is offered and the call returns an empty
  // string.
  for (int n = 1; n <= 1001; ++n) writeFile(dbDir() / ("db" + std::to_string(n) + ".fdb"), "");
  EXPECT_EQ(module->GetUniqueDbName(), "");
}

TEST_P(LibraryMethodsTest, CreatesDatabaseRowAndDataFolder) {
  // The main data folder gets an ini file and a view tree with a hidden folder and a second-level
  // folder, to see which parts the new data folder copies.
  const stdfs::path mainData = folder.paths().dataDbDir;
  writeFile(mainData / "reports.ini", "[Reports]\r\n");
  writeFile(mainData / "view" / "style.css", "body{}");
  writeFile(mainData / "view" / "LIBRARY" / "list.htm", "<p>");
  writeFile(mainData / "view" / ".hidden" / "x", "x");
  writeFile(mainData / "view" / "LIBRARY" / "deeper" / "y", "y");
  // Recorded before the call, to show that creating a library leaves the selected ini alone.
  const std::string iniBefore = main().folders().DbIniName;

  ASSERT_TRUE(module->CreateNewLibrary("Branch", "db3.fdb"));

  // The new database has the same titles as the blank one, so it is a copy of blank.fdb.
  EXPECT_EQ(query(dbDir() / "db3.fdb", "SELECT TITLE FROM LIBRARY"),
            query(folder.blankDb(), "SELECT TITLE FROM LIBRARY"));
  // gfix -v -full validates the new database file; a zero exit code means validation found no
  // error.
  const ChildResult check = runChild({"gfix", "-v", "-full", "-user", "SYSDBA", (dbDir() / "db3.fdb").string()});
  EXPECT_EQ(check.exitCode, 0) << check.output;
  EXPECT_EQ(dbsRows(), (std::vector<data::Row>{row("Branch", "db3.fdb")}));

  const stdfs::path data = dataRoot() / "db3";
  // The view folder is copied one level deep: style.css and LIBRARY/list.htm arrive, while .hidden
  // and LIBRARY/deeper do not.
  for (const char* sub : {"db_img", "cover_img", "view", "expimp"}) EXPECT_TRUE(stdfs::is_directory(data / sub)) << sub;
  for (const char* file : {"reports.ini", "db.ini", "blank.ini"}) EXPECT_TRUE(stdfs::is_regular_file(data / file)) << file;
  EXPECT_EQ(readFile(data / "view" / "style.css"), "body{}");
  EXPECT_EQ(readFile(data / "view" / "LIBRARY" / "list.htm"), "<p>");
  EXPECT_FALSE(stdfs::exists(data / "view" / ".hidden"));
  EXPECT_FALSE(stdfs::exists(data / "view" / "LIBRARY" / "deeper"));

  // The selection stays; this session's folders and the view folder point
  // into the new data folder.
  EXPECT_EQ(main().folders().DbIniName, iniBefore);
  EXPECT_EQ(main().folders().DataDbDir, mainData.string() + "/");
  EXPECT_EQ(module->dataDir(), dataDir("db3"));
  EXPECT_EQ(main().folders().ViewFolder, dataDir("db3") + "view/");
}

TEST_P(LibraryMethodsTest, NewLibraryWhileAnotherIsSelectedGetsThatPictureFolder) {
  ASSERT_TRUE(module->CreateNewLibrary("Two", "db2.fdb"));
  ASSERT_TRUE(module->SetLibraryDB("db2.fdb"));
  // With db2.fdb selected, the new library's data folder gets a picture folder named after the
  // selection, db2_img.
  ASSERT_TRUE(module->CreateNewLibrary("Three", "db3.fdb"));
  EXPECT_TRUE(stdfs::is_directory(dataRoot() / "db3" / "db2_img"));
  // The DBS rows reach the main library from a further library's session.
  EXPECT_EQ(dbsRows(), (std::vector<data::Row>{row("Two", "db2.fdb"), row("Three", "db3.fdb")}));
}

TEST_P(LibraryMethodsTest, NamesAreStoredAsTyped) {
  // Quotes, a semicolon and SQL words in the name must reach the DBS row unchanged.
  const std::string name = "O'Brien's \"Branch\"; DROP TABLE DBS";
  ASSERT_TRUE(module->CreateNewLibrary(name, "db1.fdb"));
  EXPECT_EQ(dbsRows(), (std::vector<data::Row>{row(name, "db1.fdb")}));
  EXPECT_TRUE(module->RenameLibrary("db1.fdb", "Zoë's"));
  EXPECT_TRUE(module->RenameLibrary("db9.fdb", "nobody"));  // no row: nothing changes
  EXPECT_EQ(dbsRows(), (std::vector<data::Row>{row("Zoë's", "db1.fdb")}));
}

TEST_P(LibraryMethodsTest, FileNamesBeyondAsciiMakeTheirLibrary) {
  const std::string file = "B\xC3\xBC" "cher \xCE\xA9.fdb";
  // A file name with bytes beyond ASCII must work for create, select and delete, and its data
  // folder takes the same stem.
  ASSERT_TRUE(module->CreateNewLibrary("Books", file));
  EXPECT_EQ(query(dbDir() / file, "SELECT TITLE FROM LIBRARY"), query(folder.blankDb(), "SELECT TITLE FROM LIBRARY"));
  EXPECT_TRUE(stdfs::is_directory(dataRoot() / ("B\xC3\xBC" "cher \xCE\xA9")));
  // The library is selected, then the main files are selected again before the delete.
  ASSERT_TRUE(module->SetLibraryDB(file));
  ASSERT_TRUE(module->SetLibraryDB("db.fdb"));
  EXPECT_TRUE(module->DeleteLibrary(file));
  EXPECT_FALSE(stdfs::exists(dbDir() / file));
}

TEST_P(LibraryMethodsTest, RefusedNamesChangeNothing) {
  // The skin file shows that the refused styles.fdb leaves the existing styles data folder alone.
  writeFile(dataRoot() / "styles" / "skin.vsf", "skin");
  const auto mainRows = query(folder.libraryDb(), "SELECT COUNT(*) FROM LIBRARY");
  const methods::Folders before = main().folders();
  // Create and delete both refuse every one of these: names with a separator or a parent step,
  // absolute and drive-prefixed names, names without the .fdb ending or with an empty or dot-led
  // stem, a stem that names an existing data-root folder, the empty name and the program's own
  // databases.
  for (const std::string name : {"../db1.fdb", "sub/db1.fdb", "/tmp/db1.fdb", "db1.txt", "db1", ".fdb", ".db1.fdb",
                                 "C:db1.fdb", "styles.fdb", "", "db.fdb", "blank.fdb", "servlog.fdb"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(module->CreateNewLibrary("x", name));
    EXPECT_FALSE(module->DeleteLibrary(name));
  }
  for (const std::string name : {"../db1.fdb", "a/b.fdb", "db1.txt", "styles.fdb"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(module->SetLibraryDB(name));
  }
  // After every refusal, the folders, DBS, the main library's rows, the five program databases and
  // the styles folder are as they were before.
  EXPECT_EQ(main().folders(), before);
  EXPECT_TRUE(dbsRows().empty());
  EXPECT_EQ(query(folder.libraryDb(), "SELECT COUNT(*) FROM LIBRARY"), mainRows);
  for (const char* db : {"db.fdb", "blank.fdb", "servlog.fdb", "users.fdb", "weblog.fdb"})
    EXPECT_TRUE(stdfs::exists(dbDir() / db)) << db;
  EXPECT_EQ(readFile(dataRoot() / "styles" / "skin.vsf"), "skin");
  EXPECT_FALSE(stdfs::exists(dataRoot() / "db1"));
  // The parent step in ../db1.fdb created nothing above the program folder.
  EXPECT_FALSE(stdfs::exists(folder.path().parent_path() / "db1.fdb"));
}

TEST_P(LibraryMethodsTest, AnExistingDatabaseIsNeverOverwritten) {
  ASSERT_TRUE(module->CreateNewLibrary("One", "db1.fdb"));
  execute(dbDir() / "db1.fdb", "INSERT INTO LIBRARY (IDNO, TITLE) VALUES (0, 'own')");
  // A create onto an existing file fails without touching it: the row inserted into db1.fdb stays,
  // and DBS keeps the first name, One.
  EXPECT_FALSE(module->CreateNewLibrary("Again", "db1.fdb"));
  EXPECT_EQ(query(dbDir() / "db1.fdb", "SELECT COUNT(*) FROM LIBRARY WHERE TITLE = 'own'")[0][0],
            Value(std::int64_t{1}));
  EXPECT_EQ(dbsRows(), (std::vector<data::Row>{row("One", "db1.fdb")}));
}

TEST_P(LibraryMethodsTest, SelectionMovesTheWholeAccount) {
  ASSERT_TRUE(module->CreateNewLibrary("Two", "db2.fdb"));
  execute(dbDir() / "db2.fdb", "INSERT INTO LIBRARY (IDNO, TITLE) VALUES (0, 'db2-mark')");
  ASSERT_TRUE(module->SetLibraryDB("db2.fdb"));

  // After SetLibraryDB, the account's folder set names db2's data folder, ini and picture folder.
  // The ini it writes opens with the [db2.fdb] section and points Database at db2.fdb in the
  // database folder, with CRLF line ends.
  const methods::Folders f = main().folders();
  EXPECT_EQ(f.DataRootDir, dataRoot().string() + "/");
  EXPECT_EQ(f.DataDbDir, dataDir("db2"));
  EXPECT_EQ(f.ImgFolderName, "db2_img");
  EXPECT_EQ(f.DbIniName, "db2.ini");
  EXPECT_EQ(f.ViewFolder, dataDir("db2") + "view/");
  const std::string ini = readFile(dataRoot() / "db2" / "db2.ini");
  EXPECT_TRUE(ini.starts_with("[db2.fdb]\r\n")) << ini;
  EXPECT_NE(ini.find("Database=" + f.DbFilesDir + "db2.fdb\r\n"), std::string::npos) << ini;
  EXPECT_NE(readFile(dataRoot() / "db2" / "blank.ini").find("Database=" + f.DbFilesDir + "blank.fdb"),
            std::string::npos);
  EXPECT_TRUE(stdfs::is_directory(dataRoot() / "db2" / "db2_img"));
  EXPECT_EQ(module->dataDir(), dataDir("db2"));
  // This session and every new one of the account read the selected library.
  module->ExecSQL("SELECT TITLE FROM LIBRARY WHERE TITLE = 'db2-mark'");
  EXPECT_EQ(module->fetchProvider("DataSetProvider1").rows.size(), 1u);
  // A fresh session reads db2.fdb's titles: the blank mark copied from blank.fdb, plus the row
  // inserted above.
  EXPECT_EQ(sessionTitles(), (std::vector<std::string>{"blank-mark", "db2-mark"}));

  // Selecting db.fdb restores the main library's data folder, ini and picture folder, and new
  // sessions no longer see db2's row.
  ASSERT_TRUE(module->SetLibraryDB("db.fdb"));
  const methods::Folders back = main().folders();
  EXPECT_EQ(back.DataDbDir, folder.paths().dataDbDir.string() + "/");
  EXPECT_EQ(back.DbIniName, "db.ini");
  EXPECT_EQ(back.ImgFolderName, "db_img");
  EXPECT_TRUE(std::find(sessionTitles().begin(), sessionTitles().end(), "db2-mark") == sessionTitles().end());
}

TEST_P(LibraryMethodsTest, DeleteRemovesDatabaseFolderAndRowAndSelectsTheMainFiles) {
  ASSERT_TRUE(module->CreateNewLibrary("Two", "db2.fdb"));
  ASSERT_TRUE(module->CreateNewLibrary("Three", "db3.fdb"));
  ASSERT_TRUE(module->SetLibraryDB("db2.fdb"));
  // Restores waiting to replace their live databases: the deleted
  // library's go with it, so that no later library of its name gets them.
  stdfs::create_directory(dbDir() / "tmp");
  // The db2.fdb in tmp belongs to a library that stays, so it must survive the delete of db3.
  for (const char* waiting : {"db3.fdb", "db3.fdb.part", "db2.fdb"}) writeFile(dbDir() / "tmp" / waiting, "restored");

  ASSERT_TRUE(module->DeleteLibrary("db3.fdb"));
  // Only db2.fdb is left in tmp; both db3.fdb and the partial db3.fdb.part went with the library.
  EXPECT_EQ(fileNamesIn(dbDir() / "tmp"), std::vector<std::string>{"db2.fdb"});
  EXPECT_FALSE(stdfs::exists(dbDir() / "db3.fdb"));
  EXPECT_FALSE(stdfs::exists(dataRoot() / "db3"));
  EXPECT_EQ(dbsRows(), (std::vector<data::Row>{row("Two", "db2.fdb")}));
  // The main data folder and ini are selected again, while the picture folder name stays db2_img
  // from the earlier selection.
  const methods::Folders f = main().folders();
  EXPECT_EQ(f.DbIniName, "db.ini");
  EXPECT_EQ(f.DataDbDir, folder.paths().dataDbDir.string() + "/");
  EXPECT_EQ(f.ImgFolderName, "db2_img");
  EXPECT_TRUE(stdfs::exists(dbDir() / "db2.fdb"));
}

TEST_P(LibraryMethodsTest, DeleteFailuresKeepWhatTheyMust) {
  EXPECT_FALSE(module->DeleteLibrary("db7.fdb"));  // no such database

  ASSERT_TRUE(module->CreateNewLibrary("Busy", "db1.fdb"));
  {
    // Attached elsewhere: the rounds run out, everything stays.
    db::SqlConnection holder("db1.fdb");
    // The second connection keeps db1.fdb attached for the whole block, so every delete round
    // finds it in use.
    holder.setParams({{"Database", main().folders().DbFilesDir + "db1.fdb"},
                      {"User_Name", "SYSDBA"},
                      {"Password", methods::DatabasePassword()}});
    holder.open();
    // The refusal keeps the database file, the data folder and the DBS row.
    EXPECT_FALSE(module->DeleteLibrary("db1.fdb"));
    EXPECT_TRUE(stdfs::exists(dbDir() / "db1.fdb"));
    EXPECT_TRUE(stdfs::is_directory(dataRoot() / "db1"));
    EXPECT_EQ(dbsRows().size(), 1u);
  }

  // Data folder missing: the database goes, the error reaches the caller,
  // the row stays.
  stdfs::remove_all(dataRoot() / "db1");
  // This failure is thrown rather than returned as false.
  EXPECT_THROW(module->DeleteLibrary("db1.fdb"), std::exception);
  EXPECT_FALSE(stdfs::exists(dbDir() / "db1.fdb"));
  EXPECT_EQ(dbsRows().size(), 1u);
}

// Each test above runs once per database mode, and databaseModeName puts the mode into each test's
// name.
INSTANTIATE_TEST_SUITE_P(DatabaseModes, LibraryMethodsTest, kBothDatabaseModes, databaseModeName);

// A hosted account's libraries lie in its own folders. (Embedded only: with
// a database host in "datadir.txt", every account shares that folder.)
class HostedLibraryTest : public ModuleFixture {
 protected:
  // Unordered, since the test only checks that the table is empty.
  std::vector<data::Row> dbsRows() const { return query(folder.libraryDb(), "SELECT DB_NAME, DB_FILE FROM DBS"); }
};

TEST_F(HostedLibraryTest, SelectionAndNewLibrariesStayInTheAccount) {
  // The account is made through a main-account module, then opened and given a module of its own.
  auto module = newModule();
  ASSERT_TRUE(module->ExecCreateUser("acme"));
  auto acme = methods::OpenAccount("acme");
  const methods::Folders mainBefore = main().folders();
  auto acmeModule = newModule(acme);
  // Selecting the account's db.fdb places acme's folder set under acme/data/.
  ASSERT_TRUE(acmeModule->SetLibraryDB("db.fdb"));
  EXPECT_EQ(acme->folders().DataRootDir, folder.dir() + "acme/data/");
  ASSERT_TRUE(acmeModule->CreateNewLibrary("Acme branch", "db1.fdb"));
  EXPECT_TRUE(stdfs::is_directory(folder.path() / "acme" / "data" / "db1"));
  // The library's data folder is made under acme's data root, not under the program's.
  EXPECT_FALSE(stdfs::exists(folder.paths().dataRoot / "db1"));
  ASSERT_TRUE(acmeModule->SetLibraryDB("db1.fdb"));
  EXPECT_EQ(acme->folders().DataDbDir, folder.dir() + "acme/data/db1/");
  // Nothing of acme's selection reaches the main account's folders.
  EXPECT_EQ(main().folders(), mainBefore);
  EXPECT_TRUE(dbsRows().empty());  // the row went to acme's main library
  EXPECT_EQ(query(folder.path() / "acme" / "db" / "db.fdb", "SELECT DB_FILE FROM DBS"),
            (std::vector<data::Row>{{Value(std::string("db1.fdb"))}}));
}

// The function way: the database folder lies on the database host and is
// not reachable as files (no full client library in the program folder), so
// the external functions of the server make and remove the databases.
class LibraryFunctionWayTest : public ModuleFixture {
 protected:
  // This suite always uses the server, so it is skipped where none is installed.
  DatabaseMode databaseMode() const override { return DatabaseMode::Server; }
  void SetUp() override {
    // The client library is replaced by a five-byte file before the base SetUp. With it,
    // usesFileWay reports false, which the assertion below requires for the function way.
    stdfs::remove(folder.path() / "libfbclient.so");
    writeFile(folder.path() / "libfbclient.so", "small");
    ModuleFixture::SetUp();
    if (IsSkipped()) return;
    ASSERT_FALSE(methods::usesFileWay(main().folders()));
    module = newModule();
  }
  std::unique_ptr<methods::TServerMethods1> module;
};

TEST_F(LibraryFunctionWayTest, CreatesAndDeletesThroughTheServersFunctions) {
  const stdfs::path db = folder.paths().dbDir / "db1.fdb";
  ASSERT_TRUE(module->CreateNewLibrary("Remote", "db1.fdb"));
  // The created database holds exactly one OPTIONS row, and a second create of the same file is
  // refused.
  EXPECT_EQ(query(db, "SELECT COUNT(*) FROM OPTIONS")[0][0], Value(std::int64_t{1}));
  EXPECT_FALSE(module->CreateNewLibrary("Again", "db1.fdb"));
  {
    db::SqlConnection holder("db1.fdb");
    // Attached through the server's own address and password, so the delete finds the database in
    // use.
    holder.setParams({{"Database", sharedFirebirdServer().database(db)},
                      {"User_Name", "SYSDBA"},
                      {"Password", sharedFirebirdServer().password()}});
    holder.open();
    EXPECT_FALSE(module->DeleteLibrary("db1.fdb"));  // in use: refused, all kept
    EXPECT_TRUE(stdfs::exists(db));
    EXPECT_TRUE(stdfs::is_directory(folder.paths().dataRoot / "db1"));
  }
  // Once the holder has closed, the delete removes the file, the data folder and the DBS row.
  ASSERT_TRUE(module->DeleteLibrary("db1.fdb"));
  EXPECT_FALSE(stdfs::exists(db));
  EXPECT_FALSE(stdfs::exists(folder.paths().dataRoot / "db1"));
  EXPECT_TRUE(query(folder.libraryDb(), "SELECT * FROM DBS").empty());
}

}  // namespace
}  // namespace ostrel::test
