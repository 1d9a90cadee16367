/*
 * Tests how the data, database, view, backup and restore folders of the main library and of an
 * account are derived from the app dir, an optional datadir.txt, the FIREBIRD variable and the
 * size of libfbclient.so. They also check that connection .ini files are written from the app
 * dir's db.ini template with their section and Database line rewritten, and they cover
 * splitDbHostOf and AddTrailingBackslash. Server globals are reset around every test. setAppDir is
 * called before InitDataFolders or before an AccountContext is initialised; without it nothing is
 * derived.
 */
#include "server/methods/AccountEngines.h"
#include "server/methods/DataFolders.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/fs/ComputerName.h"
#include "server/methods/AccountRegistry.h"
#include "server/methods/ServerGlobals.h"
#include "tests/server/methods/ScopedEnv.h"
#include "tests/support/TempDir.h"

namespace ostrel::methods {
namespace {

using test::readFile;
using test::ScopedEnv;
using test::TempDir;
using test::writeFile;

// The template's section name and Database value are never copied: the generated files show the
// database file name as their section and a full path as Database.
const std::string kTemplate = "[template]\r\nDriverName=Firebird\r\nDatabase=database.fdb\r\nSQLDialect=3\r\n";

// Builds the exact text expected in a generated connection file: the section header, then the
// template's three keys in the same order, each line ending in CRLF.
std::string connectionFile(const std::string& section, const std::string& database) {
  return "[" + section + "]\r\nDriverName=Firebird\r\nDatabase=" + database + "\r\nSQLDialect=3\r\n";
}

class DataFoldersTest : public testing::Test {
 protected:
  // Resetting before and after means each test starts with no app dir and a fresh main account, so
  // no folder or DirectDbFileAccess state carries over.
  void SetUp() override { resetServerGlobals(); }
  void TearDown() override { resetServerGlobals(); }

  // Replaces "{root}" and "{app}" in `text`.
  // {engine} is the host of account acme's engine, started here.
  std::string expand(std::string text) const {
    // Only the first "{engine}" is replaced. acme/db is created before the AccountEngine is built
    // for that account, as the account cases also do. The host gets ':' appended, so expected
    // paths read host:path.
    if (text.find("{engine}") != std::string::npos) {
      std::filesystem::create_directories(app + "/acme/db");
      text.replace(text.find("{engine}"), 8, AccountEngine(app, "acme").host + ":");
    }
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"{root}", root.path().string()},
                                     std::pair<std::string, std::string>{"{app}", app}}) {
      // Each pass searches again from the start, so every occurrence is replaced; a value that
      // contained its own key would make this loop never end.
      for (auto at = text.find(key); at != std::string::npos; at = text.find(key)) text.replace(at, key.size(), value);
    }
    return text;
  }

  TempDir root;
  std::string app = root.dir() + "lib";  // no trailing '/': InitDataFolders adds it
  // FIREBIRD is unset for every test, so FirebirdBinDir falls back to the app dir unless a test
  // sets the variable itself.
  ScopedEnv noFirebird{"FIREBIRD", std::nullopt};
};

TEST_F(DataFoldersTest, EmptyAppDirChangesNothing) {
  // datadir.txt sits in root, not in app, and setAppDir is never called; InitDataFolders must then
  // leave every field at the Folders default, where DirectDbFileAccess is true.
  writeFile(root.path() / "datadir.txt", "/elsewhere\n");
  InitDataFolders();
  EXPECT_EQ(MainAccount()->folders(), Folders{});
  EXPECT_TRUE(MainAccount()->folders().DirectDbFileAccess);
}

// Each folder field is an expected value in template form and is passed through expand. account
// holds the id with a trailing '/', or is empty for the main library. dataDirFile nullopt means no
// datadir.txt is written.
struct LayoutCase {
  const char* name;
  const char* account;
  std::optional<std::string> dataDirFile;
  const char* dbFilesDir;
  const char* dataRootDir;
  const char* dataDbDir;
  const char* viewFolder;
  const char* backupDir;
  const char* restoreDir;
};

class DataFoldersLayoutTest : public DataFoldersTest, public testing::WithParamInterface<LayoutCase> {};

TEST_P(DataFoldersLayoutTest, DerivesTheFolders) {
  const LayoutCase& c = GetParam();
  // datadir.txt must exist before InitDataFolders reads it; its text is expanded too, so it can
  // name temp paths.
  if (c.dataDirFile) writeFile(app + "/datadir.txt", expand(*c.dataDirFile));
  setAppDir(app);
  std::string account = c.account;
  if (!account.empty()) account.pop_back();  // the id without its "/"
  // The account's db folder is created before the context starts, as in expand, because the
  // account's engine is built for it.
  if (!account.empty()) std::filesystem::create_directories(app + "/" + account + "/db");
  AccountContext context(account);
  // A non-main library is selected first, so the checks on DbIniName and ImgFolderName below show
  // that InitDataFolders replaces it.
  context.setSelectedLibrary({"db7.ini", "/old/", "/old/root/", "img7", "/old/view/"});
  context.InitDataFolders();

  const Folders f = context.folders();
  // setAppDir got app without a trailing '/'; the derived AppDir has one.
  EXPECT_EQ(f.AppDir, app + "/");
  EXPECT_EQ(f.AccountSubDir, c.account);
  EXPECT_EQ(f.DbFilesDir, expand(c.dbFilesDir));
  EXPECT_EQ(f.DataRootDir, expand(c.dataRootDir));
  EXPECT_EQ(f.DataDbDir, expand(c.dataDbDir));
  EXPECT_EQ(f.ViewFolder, expand(c.viewFolder));
  EXPECT_EQ(f.BackupDir, expand(c.backupDir));
  EXPECT_EQ(f.RestoreDir, expand(c.restoreDir));
  // Every run selects the main library again.
  EXPECT_EQ(f.DbIniName, "db.ini");
  EXPECT_EQ(f.ImgFolderName, "db_img");
  EXPECT_EQ(f.LogIniName, "servlog.ini");
  EXPECT_EQ(f.PcName, fs::computerName());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DataFoldersLayoutTest,
    testing::Values(
        LayoutCase{"Default", "", std::nullopt, "{app}/db/", "{app}/data/", "{app}/data/db/", "{app}/data/db/view/",
                   "{app}/backup/", "{app}/restore/"},
        LayoutCase{"Account", "acme/", std::nullopt, "{engine}{app}/acme/db/", "{app}/data/", "{app}/acme/data/db/",
                   "{app}/acme/data/db/view/", "{app}/acme/backup/", "{app}/acme/restore/"},
        LayoutCase{"DataDirLine1", "", "{root}/libdb", "{root}/libdb/", "{app}/data/", "{app}/data/db/",
                   "{app}/data/db/view/", "{app}/backup/", "{app}/restore/"},
        LayoutCase{"DataDirEmptyLine1AndLine2", "", "\r\n{root}/libdata\r\n", "{app}/db/", "{root}/libdata/",
                   "{root}/libdata/db/", "{app}/data/db/view/", "{app}/backup/", "{app}/restore/"},
        LayoutCase{"DataDirEmptyLine2", "", "{root}/libdb/\n\n", "{root}/libdb/", "", "db/", "{app}/data/db/view/",
                   "{app}/backup/", "{app}/restore/"},
        // An account's databases stay in its own folder, served by its own
        // engine, wherever line 1 puts the main library's.
        LayoutCase{"DataDirLeavesAccountsTheirFolder", "acme/", "{root}/libdb\n{root}/libdata\nignored\n",
                   "{engine}{app}/acme/db/", "{root}/libdata/", "{app}/acme/data/db/", "{app}/acme/data/db/view/",
                   "{app}/acme/backup/", "{app}/acme/restore/"},
        LayoutCase{"DataDirHostLeavesAccountsTheirFolder", "acme/", "10.0.0.5/3051:/srv/lib/db\n",
                   "{engine}{app}/acme/db/", "{app}/data/", "{app}/acme/data/db/",
                   "{app}/acme/data/db/view/", "{app}/acme/backup/", "{app}/acme/restore/"},
        LayoutCase{"DataDirWithHost", "", "//dbsrv/srv/lib/db", "//dbsrv/srv/lib/db/", "{app}/data/",
                   "{app}/data/db/", "{app}/data/db/view/", "{app}/backup/", "{app}/restore/"},
        LayoutCase{"EmptyDataDirFile", "", "", "{app}/db/", "{app}/data/", "{app}/data/db/", "{app}/data/db/view/",
                   "{app}/backup/", "{app}/restore/"}),
    [](const testing::TestParamInfo<LayoutCase>& info) { return std::string(info.param.name); });

TEST_F(DataFoldersTest, FirebirdBinDirFromTheEnvironment) {
  // Unset or empty FIREBIRD gives the app dir with '/'. Any other value gets "/bin/" appended as
  // it stands, so "/opt/fb/" yields "/opt/fb//bin/".
  struct Case {
    std::optional<std::string> firebird;
    std::string expected;
  } cases[] = {
      {std::nullopt, app + "/"},
      {"", app + "/"},
      {"/opt/fb", "/opt/fb/bin/"},
      {"/opt/fb/", "/opt/fb//bin/"},  // the value is taken as it stands
  };
  setAppDir(app);
  for (const Case& c : cases) {
    // ScopedEnv restores FIREBIRD when each iteration ends, so cases do not leak into one another.
    ScopedEnv env("FIREBIRD", c.firebird);
    InitDataFolders();
    EXPECT_EQ(MainAccount()->folders().FirebirdBinDir, c.expected) << c.firebird.value_or("(unset)");
  }
}

// DirectDbFileAccess stays true only when app/libfbclient.so has at least 1,000,000 bytes: 999,999
// bytes or no file turns it off.
TEST_F(DataFoldersTest, DirectDbFileAccessNeedsAFullClientLibrary) {
  struct Case {
    std::optional<std::size_t> librarySize;
    bool expected;
  } cases[] = {{1'000'000, true}, {std::nullopt, false}, {999'999, false}};
  for (const Case& c : cases) {
    // Globals are reset in each iteration because, as the end of the test shows, once the flag is
    // off a later InitDataFolders never turns it back on.
    resetServerGlobals();
    // Any library file from the previous case is removed, so the missing-library case really finds
    // none.
    std::filesystem::remove(app + "/libfbclient.so");
    if (c.librarySize) writeFile(app + "/libfbclient.so", std::string(*c.librarySize, 'x'));
    setAppDir(app);
    InitDataFolders();
    EXPECT_EQ(MainAccount()->folders().DirectDbFileAccess, c.expected) << c.librarySize.value_or(0);
  }
  // Once off, it stays off.
  writeFile(app + "/libfbclient.so", std::string(1'000'000, 'x'));
  setAppDir(app);
  InitDataFolders();
  EXPECT_FALSE(MainAccount()->folders().DirectDbFileAccess);
}

TEST_F(DataFoldersTest, ConnectionFilesAreCreatedAndRewritten) {
  writeFile(app + "/db.ini", kTemplate);
  std::filesystem::create_directories(app + "/data/db");
  writeFile(app + "/db/users.ini", connectionFile("x", "old"));
  writeFile(app + "/db/weblog.ini", connectionFile("y", "old"));
  // Writing a placeholder gives account acme its db folder, which OpenAccount needs alongside
  // acme/data/db.
  writeFile(app + "/acme/db/placeholder", "");
  std::filesystem::create_directories(app + "/acme/data/db");

  setAppDir(app);
  InitDataFolders();
  EXPECT_EQ(readFile(app + "/data/db/db.ini"), connectionFile("db.fdb", app + "/db/db.fdb"));
  EXPECT_EQ(readFile(app + "/data/db/blank.ini"), connectionFile("blank.fdb", app + "/db/blank.fdb"));
  EXPECT_EQ(readFile(app + "/db/users.ini"), connectionFile("users.fdb", app + "/db/users.fdb"));
  EXPECT_EQ(readFile(app + "/db/weblog.ini"), connectionFile("weblog.fdb", app + "/db/weblog.fdb"));
  EXPECT_FALSE(std::filesystem::exists(app + "/data/db/servlog.ini"));  // never created

  // An account moves the library files, not the session log's.
  writeFile(app + "/data/db/servlog.ini", connectionFile("x", "old"));
  // Opening acme writes acme's db.ini and blank.ini with Database under its engine host. It also
  // rewrites the main data folder's servlog.ini with the main DbFilesDir and leaves the main
  // db.ini as it was.
  OpenAccount("acme");
  const std::string acmeDb = expand("{engine}{app}/acme/db/");
  EXPECT_EQ(readFile(app + "/acme/data/db/db.ini"), connectionFile("db.fdb", acmeDb + "db.fdb"));
  EXPECT_EQ(readFile(app + "/acme/data/db/blank.ini"), connectionFile("blank.fdb", acmeDb + "blank.fdb"));
  EXPECT_EQ(readFile(app + "/data/db/servlog.ini"), connectionFile("servlog.fdb", app + "/db/servlog.fdb"));
  EXPECT_EQ(readFile(app + "/data/db/db.ini"), connectionFile("db.fdb", app + "/db/db.fdb"));  // untouched
}

// Without a template no connection file is written, but the folders are still derived.
TEST_F(DataFoldersTest, MissingTemplateCreatesNothing) {
  std::filesystem::create_directories(app + "/data/db");
  setAppDir(app);
  InitDataFolders();
  EXPECT_FALSE(std::filesystem::exists(app + "/data/db/db.ini"));
  EXPECT_FALSE(std::filesystem::exists(app + "/data/db/blank.ini"));
  EXPECT_EQ(MainAccount()->folders().DbFilesDir, app + "/db/");
}

TEST_F(DataFoldersTest, DatabaseLocationCarriesTheHost) {
  writeFile(app + "/db.ini", kTemplate);
  writeFile(app + "/datadir.txt", "10.0.0.5/3051:/srv/lib/db\n");
  std::filesystem::create_directories(app + "/data/db");
  setAppDir(app);
  InitDataFolders();
  EXPECT_EQ(readFile(app + "/data/db/db.ini"), connectionFile("db.fdb", "10.0.0.5/3051:/srv/lib/db/db.fdb"));
  std::string host, path;
  splitDbHostOf(MainAccount()->folders().DbFilesDir, host, path);
  EXPECT_EQ(host, "10.0.0.5/3051");
  EXPECT_EQ(path, "/srv/lib/db/");
}

// UpdateDbIniFile takes the file name as DbIniName and "<base>.fdb" as section. UpdateBlankIniFile
// writes blank.ini in the given file's folder and ignores the name it was given. Database always
// points into DbFilesDir.
TEST_F(DataFoldersTest, LibrarySelectionUpdatesItsConnectionFiles) {
  writeFile(app + "/db.ini", kTemplate);
  std::filesystem::create_directories(app + "/data/db2");
  std::filesystem::create_directories(app + "/data/db");
  setAppDir(app);
  InitDataFolders();
  AccountContext& main = *MainAccount();

  main.UpdateDbIniFile(app + "/data/db2/db2.ini");
  main.UpdateBlankIniFile(app + "/data/db2/ignored-name.ini");
  EXPECT_EQ(main.folders().DbIniName, "db2.ini");
  EXPECT_EQ(readFile(app + "/data/db2/db2.ini"), connectionFile("db2.fdb", app + "/db/db2.fdb"));
  EXPECT_EQ(readFile(app + "/data/db2/blank.ini"), connectionFile("blank.fdb", app + "/db/blank.fdb"));

  // A bare name lands in the selected library's data folder.
  main.UpdateDbIniFile("db3.ini");
  // The bare name was resolved into DataDbDir, app/data/db.
  EXPECT_EQ(main.folders().DbIniName, "db3.ini");
  EXPECT_EQ(readFile(app + "/data/db/db3.ini"), connectionFile("db3.fdb", app + "/db/db3.fdb"));

  // An existing file is kept apart from its header and Database line.
  writeFile(app + "/data/db/db4.ini", "; mine\nUser_Name=x\n");
  main.UpdateDbIniFile(app + "/data/db/db4.ini");
  // The rewritten file has CRLF line endings, a header built from the file name, and a Database
  // line added after the kept User_Name key.
  EXPECT_EQ(readFile(app + "/data/db/db4.ini"), "[db4.fdb]\r\nUser_Name=x\r\nDatabase=" + app + "/db/db4.fdb\r\n");

  main.UpdateLogIniFiles("/anywhere/servlog.ini");
  // Only the file name part of the given path is kept as LogIniName.
  EXPECT_EQ(main.folders().LogIniName, "servlog.ini");
}

// The cases show these rules. A leading "//" or "\\\\" gives the server name up to the next
// separator as host. A string whose first four characters hold a '.' is a host up to ':', or the
// whole string when there is no ':'. "dbhost:/db/" and paths beginning with '/' have no host and
// come back whole as path.
TEST(SplitDbHostTest, HostAndHostSidePath) {
  struct Case {
    std::string dbFilesDir, host, path;
  } cases[] = {
      {"//srv/lib/db/", "srv", "/lib/db/"},
      {"\\\\srv\\C:\\lib\\db\\", "srv", "C:\\lib\\db\\"},
      {"\\\\srv\\/srv/lib/db/", "srv", "/srv/lib/db/"},
      {"//srv", "srv", ""},
      {"\\\\srv", "srv", ""},
      {"192.168.0.5:/lib/db/", "192.168.0.5", "/lib/db/"},
      {"192.168.0.5:D:\\lib\\db\\", "192.168.0.5", "D:\\lib\\db\\"},
      {"192.168.0.5/3051:/lib/db/", "192.168.0.5/3051", "/lib/db/"},
      {"10.0.0.1", "10.0.0.1", ""},
      {"dbhost:/db/", "", "dbhost:/db/"},  // no '.' among the first four characters
      {"/lib/db/", "", "/lib/db/"},
      {"/a.b/db/", "", "/a.b/db/"},  // a local path with an early dot is no host
      {"", "", ""},
  };
  for (const Case& c : cases) {
    // Both outputs start as "stale", so each case also proves that host and path are assigned even
    // when the result is empty.
    std::string host = "stale", path = "stale";
    splitDbHostOf(c.dbFilesDir, host, path);
    EXPECT_EQ(host, c.host) << c.dbFilesDir;
    EXPECT_EQ(path, c.path) << c.dbFilesDir;
  }
}

// An empty path stays empty. A '/' is added unless the path already ends in '/' or '\\'.
TEST(AddTrailingBackslashTest, AppendsASlashWhenMissing) {
  struct Case {
    std::string in, out;
  } cases[] = {{"", ""}, {"/x", "/x/"}, {"/x/", "/x/"}, {"db", "db/"}, {"\\\\srv\\C:\\db\\", "\\\\srv\\C:\\db\\"}};
  for (const Case& c : cases) {
    std::string path = c.in;
    AddTrailingBackslash(path);
    EXPECT_EQ(path, c.out) << c.in;
  }
}

}  // namespace
}  // namespace ostrel::methods
