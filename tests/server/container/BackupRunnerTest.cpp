// The backup and restore runner in-process, against real databases, the
// real gbak and real zips: what a run does with each request of the request
// file.

#include <algorithm>
#include <filesystem>

#include "platform/db/AttachmentPool.h"
#include "platform/fs/ComputerName.h"
#include "server/core/AccountEngines.h"
#include "server/core/AccountRegistry.h"
#include "server/methods/ServerMethodsUnit1.h"
#include "tests/server/container/BackupTestSupport.h"
#include "tests/server/container/ContainerFixture.h"
#include "tests/server/methods/ScopedEnv.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FirebirdServer.h"
#include "tests/support/TestFirebird.h"

namespace stdfs = std::filesystem;

namespace ostrel::test {
namespace {

class BackupRunnerTest : public ContainerFixture {
 protected:
  void SetUp() override {
    ContainerFixture::SetUp();
    if (IsSkipped()) return;
    addMark(folder.libraryDb(), "before-mark");
  }

  void writeRequests(const std::string& text) { writeFile(folder.path() / "ostrel_br.ini", text); }
  std::string requests() const { return readFile(folder.path() / "ostrel_br.ini"); }
  void run() { server->RunScheduledBackupRestore(); }

  stdfs::path backupDir() const { return folder.paths().backupDir; }
  stdfs::path restoreDir() const { return folder.paths().restoreDir; }
  stdfs::path dbDir() const { return folder.paths().dbDir; }
  stdfs::path dataDir() const { return folder.paths().dataDbDir; }
  stdfs::path backupOf(const std::string& stem, const char* ext = ".fdb") const {
    return backupDir() / (stem + "_" + today() + ext);
  }
  std::string restoreLog() const { return readFile(dataDir() / "last_restore.log"); }

  // OPERATION, TABLE_NAME, NOTES of the library log of `database`.
  std::vector<std::vector<std::string>> libraryLog(const stdfs::path& database) const {
    std::vector<std::vector<std::string>> rows;
    for (const data::Row& row : query(database, "SELECT OPERATION, TABLE_NAME, NOTES, IPADDRESS, PCNAME, TIME_ADDED "
                                              "FROM LOG ORDER BY ID")) {
      EXPECT_EQ(text(row[3]), "localhost");
      EXPECT_EQ(text(row[4]), fs::computerName());
      EXPECT_EQ(text(row[5]).size(), 5u);  // HH:MM
      rows.push_back({text(row[0]), text(row[1]), text(row[2])});
    }
    return rows;
  }

  // A further library db<n>: its database, data folder and DBS row.
  void addLibrary(const std::string& stem, const std::string& name, bool withDataFolder = true) {
    stdfs::copy_file(folder.blankDb(), dbDir() / (stem + ".fdb"));
    if (withDataFolder) stdfs::create_directory(folder.paths().dataRoot / stem);
    db::SqlConnection connection("dbs");
    connection.setParams({{"Database", folder.libraryDb().string()}, {"User_Name", "SYSDBA"}});
    connection.execute("INSERT INTO DBS (DB_NAME, DB_FILE) VALUES (?, ?)", {name, stem + ".fdb"});
  }
  std::vector<std::string> listedLibraries() const {
    std::vector<std::string> list;
    for (const data::Row& row : query(folder.libraryDb(), "SELECT DB_FILE, DB_NAME FROM DBS ORDER BY ID"))
      list.push_back(text(row[0]) + "=" + text(row[1]));
    return list;
  }

  void backUpMainLibrary() {
    writeRequests("[db.fdb]\r\nBackup=y\r\n");
    run();
    ASSERT_TRUE(stdfs::exists(backupOf("db"))) << readFile(dataDir() / "last_backup.log");
  }

  bool busyFlag() const { return stdfs::exists(dbDir() / "backup.$$$"); }
  // The database folder as the server names it (with the host, if any).
  static std::string dbFilesDir() { return methods::MainAccount()->folders().DbFilesDir; }
};

// Runs with the databases embedded and on a Firebird server.
class BackupRunnerModesTest : public InBothDatabaseModes<BackupRunnerTest> {};
INSTANTIATE_TEST_SUITE_P(DatabaseModes, BackupRunnerModesTest, kBothDatabaseModes, databaseModeName);

TEST_P(BackupRunnerModesTest, BacksUpEachRequestedDatabaseInFileOrderWithItsDataFolder) {
  start();
  stdfs::copy_file(folder.blankDb(), dbDir() / "db2.fdb");
  addMark(dbDir() / "db2.fdb", "db2-mark");
  writeFile(dataDir() / "pictures" / "4711.jpg", "jpeg");
  writeFile(folder.paths().dataRoot / "db2" / "db.ini", "db2");
  writeFile(folder.paths().dataRoot / "db2" / "pictures" / "4711.jpg", "jpeg");
  writeRequests("[db.fdb]\r\nBackup=y\r\n[db2.fdb]\r\nBackup=y\r\n[db9.fdb]\r\nBackup=Y\r\n");
  run();

  EXPECT_EQ(requests(), "[db.fdb]\r\nBackup=n\r\n[db2.fdb]\r\nBackup=n\r\n[db9.fdb]\r\nBackup=Y\r\n");
  EXPECT_EQ(marksOfBackup(backupOf("db")), std::vector<std::string>{"before-mark"});
  EXPECT_EQ(marksOfBackup(backupOf("db2")), std::vector<std::string>{"db2-mark"});
  EXPECT_FALSE(stdfs::exists(backupOf("db9")));

  // Each backup zips its library's data folder beside it; the script and
  // the unfinished log are not in it.
  for (const char* stem : {"db", "db2"}) {
    const auto names = zipNames(backupOf(stem, ".zip"));
    EXPECT_NE(std::find(names.begin(), names.end(), "db.ini"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "pictures/4711.jpg"), names.end());
    for (const auto& name : names) EXPECT_EQ(name.find("backup.sh"), std::string::npos) << name;
    for (const auto& name : names) EXPECT_EQ(name.find(".part"), std::string::npos) << name;
  }

  // Each row goes to the library backed up.
  const std::string dbs = dbFilesDir();
  const std::string backups = folder.paths().backupDir.string() + "/";
  EXPECT_EQ(libraryLog(folder.libraryDb()),
            (std::vector<std::vector<std::string>>{
                {"Backup", "db.fdb", dbs + "db.fdb to " + backups + "db_" + today() + ".fdb"}}));
  EXPECT_EQ(libraryLog(dbDir() / "db2.fdb"),
            (std::vector<std::vector<std::string>>{
                {"Backup", "db2.fdb", dbs + "db2.fdb to " + backups + "db2_" + today() + ".fdb"}}));
  EXPECT_EQ(backupState(folder.libraryDb()), 0);
  EXPECT_FALSE(busyFlag());
  EXPECT_FALSE(stdfs::exists(dataDir() / "backup.sh"));
  EXPECT_FALSE(stdfs::exists(dataDir() / "last_backup.log.part"));
  EXPECT_NE(readFile(dataDir() / "last_backup.log").find("closing file, committing, and finishing"), std::string::npos);

  // A second backup the same day replaces both files.
  addMark(folder.libraryDb(), "later-mark");
  writeFile(dataDir() / "second.txt", "2");
  writeRequests("[db.fdb]\r\nBackup=y\r\n");
  run();
  EXPECT_EQ(marksOfBackup(backupOf("db")), (std::vector<std::string>{"before-mark", "later-mark"}));
  const auto names = zipNames(backupOf("db", ".zip"));
  EXPECT_NE(std::find(names.begin(), names.end(), "second.txt"), names.end());
}

TEST_P(BackupRunnerModesTest, BacksUpALibraryWhoseFileNameIsBeyondAscii) {
  start();
  const std::string stem = "B\xC3\xBC" "cher \xCE\xA9";
  stdfs::copy_file(folder.blankDb(), dbDir() / (stem + ".fdb"));
  addMark(dbDir() / (stem + ".fdb"), "books-mark");
  writeRequests("[" + stem + ".fdb]\r\nBackup=y\r\n");
  run();
  EXPECT_EQ(marksOfBackup(backupOf(stem)), std::vector<std::string>{"books-mark"})
      << readFile(dataDir() / "last_backup.log");
  EXPECT_FALSE(busyFlag());
}

// The script holds no password: gbak gets the login from its environment.
TEST_F(BackupRunnerTest, TheDatabasePasswordIsInNoScriptOrLog) {
  ScopedEnv password("OSTREL_SYSDBA_PASSWORD", std::string("Zq8-secret-pw"));
  start();
  backUpMainLibrary();
  writeRequests("[db.fdb]\r\nRestore=y\r\nRestoreFrom=db_" + today() + ".fdb\r\n");
  run();
  for (const stdfs::path& file : stdfs::recursive_directory_iterator(folder.path())) {
    if (!stdfs::is_regular_file(file) || file.extension() == ".fdb" || file.extension() == ".zip") continue;
    EXPECT_EQ(readFile(file).find("Zq8-secret-pw"), std::string::npos) << file;
  }
  EXPECT_FALSE(stdfs::exists(dataDir() / "restore.sh"));  // removed after the run
}

TEST_P(BackupRunnerModesTest, RestoreOfTheMainLibraryKeepsASafetyCopyAndListsLaterLibrariesAgain) {
  start();
  addLibrary("db1", "Old branch");
  backUpMainLibrary();
  // After the backup: a change, a new library, and one whose data folder
  // is gone.
  addMark(folder.libraryDb(), "after-mark");
  addLibrary("db3", "Branch 'East'");
  addLibrary("db4", "No folder", false);
  writeRequests("[db.fdb]\r\nRestore=y\r\nRestoreFrom=db_" + today() + ".fdb\r\n");
  run();

  EXPECT_EQ(requests(), "[db.fdb]\r\nRestore=n\r\nRestoreFrom=db_" + today() + ".fdb\r\n");
  EXPECT_EQ(marks(folder.libraryDb()), std::vector<std::string>{"before-mark"});
  EXPECT_EQ(marks(restoreDir() / "db_1.fdb"), (std::vector<std::string>{"after-mark", "before-mark"}));
  EXPECT_EQ(listedLibraries(), (std::vector<std::string>{"db1.fdb=Old branch", "db3.fdb=Branch 'East'"}));
  const std::string log = restoreLog();
  EXPECT_NE(log.find("gbak:"), std::string::npos);
  EXPECT_TRUE(log.ends_with("The temporary file has replaced the database file :db.fdb\r\n"
                            "Restore function has been completed.\r\n"))
      << log;
  const std::string dbs = dbFilesDir();
  const auto rows = libraryLog(folder.libraryDb());
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.back(), (std::vector<std::string>{"Restore", "db.fdb", backupOf("db").string() + " to " + dbs + "db.fdb"}));
  EXPECT_FALSE(busyFlag());
  EXPECT_TRUE(stdfs::is_empty(dbDir() / "tmp"));
  EXPECT_EQ(validationErrors(folder.libraryDb()), "");

  // The next restore takes the next safety number.
  writeRequests("[db.fdb]\r\nRestore=y\r\nRestoreFrom=db_" + today() + ".fdb\r\n");
  run();
  EXPECT_TRUE(stdfs::exists(restoreDir() / "db_2.fdb"));
}

TEST_F(BackupRunnerTest, RestoreWaitsWhileTheDatabaseIsInUseAndIsSwappedInOnceItIsFree) {
  start();
  backUpMainLibrary();
  addMark(folder.libraryDb(), "after-mark");
  auto holder = std::make_unique<db::SqlConnection>("holder");
  holder->setParams({{"Database", folder.libraryDb().string()}, {"User_Name", "SYSDBA"}});
  holder->open();

  writeRequests("[db.fdb]\r\nRestore=y\r\nRestoreFrom=\r\n");  // the newest backup
  run();
  EXPECT_EQ(requests(), "[db.fdb]\r\nRestore=n\r\nRestoreFrom=\r\n");
  EXPECT_TRUE(restoreLog().find("Database was restored to a temporary folder because the database was in use.") !=
              std::string::npos);
  EXPECT_TRUE(stdfs::exists(dbDir() / "tmp" / "db.fdb"));
  EXPECT_FALSE(busyFlag());
  EXPECT_TRUE(libraryLog(folder.libraryDb()).back()[0] != "Restore");

  server->SwapInRestoredDatabases();  // still held
  EXPECT_TRUE(stdfs::exists(dbDir() / "tmp" / "db.fdb"));
  holder->execute("INSERT INTO LIBRARY (IDNO, TITLE) VALUES (0, 'waiting-mark')");
  holder.reset();

  server->SwapInRestoredDatabases();
  EXPECT_FALSE(stdfs::exists(dbDir() / "tmp" / "db.fdb"));
  EXPECT_EQ(marks(folder.libraryDb()), std::vector<std::string>{"before-mark"});
  // What was written while the restore waited is in the safety copy.
  EXPECT_EQ(marks(restoreDir() / "db_1.fdb"), (std::vector<std::string>{"after-mark", "before-mark", "waiting-mark"}));
  EXPECT_TRUE(restoreLog().ends_with("The temporary file has replaced the database file :db.fdb\r\n"
                                     "Restore function has been completed.\r\n"));
  EXPECT_EQ(validationErrors(folder.libraryDb()), "");
}

TEST_P(BackupRunnerModesTest, RestoreFromABackupThatDoesNotExistLeavesTheDatabaseAlone) {
  start();
  for (const std::string& from : {std::string("db_19990101.fdb"), std::string()}) {
    writeRequests("[db.fdb]\r\nRestore=y\r\nRestoreFrom=" + from + "\r\n");
    run();
    EXPECT_EQ(requests(), "[db.fdb]\r\nRestore=n\r\nRestoreFrom=" + from + "\r\n");
    EXPECT_NE(restoreLog().find("The restore failed: this server did not make the backup"), std::string::npos)
        << restoreLog();
    EXPECT_EQ(marks(folder.libraryDb()), std::vector<std::string>{"before-mark"});
    EXPECT_FALSE(stdfs::exists(dbDir() / "tmp" / "db.fdb"));
    EXPECT_FALSE(busyFlag());
    EXPECT_TRUE(stdfs::is_empty(restoreDir()));
  }
}

// On a database server the server itself writes the backup: when its user
// may not write there, the backup log holds the server's own reason.
class BackupRunnerOnServerTest : public BackupRunnerTest {
 protected:
  DatabaseMode databaseMode() const override { return DatabaseMode::Server; }
};

// The server's start looks for work an ended server left in the database
// folder, the library databases through the database host; the program's
// own databases, which that host's user may not open, stay embedded.
TEST_F(BackupRunnerOnServerTest, TheStartLeavesTheProgramsOwnDatabasesEmbedded) {
  ::testing::internal::CaptureStderr();
  start();
  const std::string output = ::testing::internal::GetCapturedStderr();
  for (const char* own : {"servlog.fdb", "users.fdb", "weblog.fdb"})
    EXPECT_EQ(output.find(own), std::string::npos) << output;
  EXPECT_EQ(output.find("cannot check"), std::string::npos) << output;
  writeRequests("[db.fdb]\r\nBackup=y\r\n");
  run();
  EXPECT_TRUE(stdfs::exists(backupOf("db"))) << readFile(dataDir() / "last_backup.log");
}

// Another user of the database server, with no right but creating
// databases, makes files where restored databases wait and where backups
// lie: none of them is swapped in, listed or restored.
TEST_F(BackupRunnerOnServerTest, FilesAnotherDatabaseUserPlantsAreNeverSwappedInListedOrRestored) {
  start();
  backUpMainLibrary();
  // A database server as the site's, with a user "planter" who may only
  // create databases.
  FirebirdServer host;
  const std::map<std::string, std::optional<std::string>> embedded = {{"FIREBIRD", host.root().string()}};
  const stdfs::path script = folder.path() / "planter.sql";
  auto isql = [&](const std::string& sql, const std::vector<std::string>& args,
                  const std::map<std::string, std::optional<std::string>>& env) {
    writeFile(script, sql);
    std::vector<std::string> argv = {"isql-fb", "-q", "-bail", "-i", script.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    const ChildResult result = runChild(argv, env);
    stdfs::remove(script);
    return result;
  };
  const ChildResult granted = isql("CREATE USER planter PASSWORD 'pl4nt';\nGRANT CREATE DATABASE TO USER planter;\nCOMMIT;\n",
                                   {"-user", "SYSDBA", (host.root() / "security3.fdb").string()}, embedded);
  ASSERT_EQ(granted.exitCode, 0) << granted.output;
  auto plant = [&](const stdfs::path& file) {
    const ChildResult made = isql("CREATE DATABASE '" + host.database(file) + "' USER 'PLANTER' PASSWORD 'pl4nt';\n"
                                  "CREATE TABLE LIBRARY (IDNO INTEGER, TITLE VARCHAR(80));\n"
                                  "INSERT INTO LIBRARY VALUES (0, 'planted-mark');\nCOMMIT;\n",
                                  {}, {{"ISC_USER", std::nullopt}, {"ISC_PASSWORD", std::nullopt}});
    ASSERT_EQ(made.exitCode, 0) << made.output;
  };
  stdfs::create_directories(dbDir() / "tmp");
  plant(dbDir() / "tmp" / "db.fdb");
  plant(backupDir() / "db_20991231.fdb");

  ::testing::internal::CaptureStderr();
  server->SwapInRestoredDatabases();
  EXPECT_EQ(marks(folder.libraryDb()), std::vector<std::string>{"before-mark"});
  EXPECT_TRUE(stdfs::exists(dbDir() / "tmp" / "db.fdb"));
  methods::TServerMethods1 module(methods::MainAccount());
  EXPECT_EQ(module.ExecGetBackupFiles(false), "db_" + today() + ".fdb\r\n");
  EXPECT_FALSE(module.ScheduleBackupRestore(1, "db.fdb", "db_20991231.fdb"));
  writeRequests("[db.fdb]\r\nRestore=y\r\nRestoreFrom=db_20991231.fdb\r\n");
  run();
  const std::string output = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(marks(folder.libraryDb()), std::vector<std::string>{"before-mark"});
  EXPECT_NE(output.find("is not swapped in: this server did not restore it"), std::string::npos) << output;
  EXPECT_NE(restoreLog().find("this server did not make the backup"), std::string::npos) << restoreLog();
}

TEST_F(BackupRunnerOnServerTest, ABackupTheServerMayNotWriteLogsTheServersReason) {
  if (!serverAccount().separate) GTEST_SKIP() << "the test servers run as this process's own user";
  start();
  // A backup folder made without the rights the setup tool grants.
  stdfs::remove_all(backupDir());
  stdfs::create_directory(backupDir());
  stdfs::permissions(backupDir(), stdfs::perms::owner_all);
  writeRequests("[db.fdb]\r\nBackup=y\r\n");
  run();
  EXPECT_EQ(requests(), "[db.fdb]\r\nBackup=n\r\n");
  EXPECT_FALSE(stdfs::exists(backupOf("db")));
  const std::string log = readFile(dataDir() / "last_backup.log");
  EXPECT_NE(log.find("gbak: ERROR:"), std::string::npos) << log;
  EXPECT_NE(log.find("cannot open backup file"), std::string::npos) << log;
  EXPECT_NE(log.find("The backup failed"), std::string::npos) << log;
}

TEST_P(BackupRunnerModesTest, DataFolderRestoreReplacesTheFolderOnlyFromAReadableZip) {
  start();
  writeFile(dataDir() / "pictures" / "4711.jpg", "original");
  stdfs::create_directories(dataDir() / "empty" / "inner");
  backUpMainLibrary();
  writeFile(dataDir() / "pictures" / "4711.jpg", "changed");
  writeFile(dataDir() / "extra.txt", "new");

  // A missing zip and a damaged one keep the folder.
  writeFile(backupDir() / "damaged.zip", "PK not really");
  for (const char* from : {"db_19990101.zip", "damaged.zip"}) {
    writeRequests(std::string("[data]\r\nDataRestore=y\r\nRestoreFrom=") + from + "\r\nLibrary=db.fdb\r\n");
    run();
    EXPECT_EQ(requests(), std::string("[data]\r\nDataRestore=n\r\nRestoreFrom=") + from + "\r\nLibrary=db.fdb\r\n");
    EXPECT_EQ(readFile(dataDir() / "extra.txt"), "new") << from;
  }

  // A database backup's name restores the data backup taken with it.
  stdfs::remove_all(restoreDir());
  stdfs::create_directory(restoreDir());
  writeRequests("[data]\r\nDataRestore=y\r\nRestoreFrom=db_" + today() + ".fdb\r\nLibrary=db.fdb\r\n");
  run();
  EXPECT_EQ(readFile(dataDir() / "pictures" / "4711.jpg"), "original");
  EXPECT_FALSE(stdfs::exists(dataDir() / "extra.txt"));
  EXPECT_TRUE(stdfs::is_directory(dataDir() / "empty" / "inner"));  // empty folders come back too
  const auto safety = zipNames(restoreDir() / "data_1.zip");
  EXPECT_NE(std::find(safety.begin(), safety.end(), "extra.txt"), safety.end());
  for (const auto& entry : stdfs::directory_iterator(folder.paths().dataRoot))
    EXPECT_EQ(entry.path().filename().string().find("db."), std::string::npos) << entry.path();  // no leftovers

  const auto rows = libraryLog(folder.libraryDb());
  ASSERT_EQ(rows.size(), 4u);  // the backup and three data-folder restores
  EXPECT_EQ(rows.back(), (std::vector<std::string>{"Restore DATA Folder", "DATA",
                                                   "from " + backupOf("db", ".zip").string()}));
  EXPECT_EQ(rows[1][2], "from " + (backupDir() / "db_19990101.zip").string());

  // The restored folder is made as the server makes every folder, not
  // private: a database server running as its own user still writes the
  // next backup's log there.
  EXPECT_EQ(stdfs::status(dataDir()).permissions(), stdfs::status(folder.paths().dataRoot).permissions());
  stdfs::remove(backupOf("db"));
  backUpMainLibrary();
}

// One section with all three flags: backup, then restore (from the backup
// just made), then the data folder, in one run.
TEST_F(BackupRunnerTest, ASectionsThreeStepsRunInOrder) {
  start();
  writeRequests("[db.fdb]\r\nDataRestore=y\r\nRestore=y\r\nBackup=y\r\nRestoreFrom=\r\n");
  // The data-folder restore takes the newest zip of the section's library:
  // the one the backup has just made.
  writeFile(dataDir() / "keep.txt", "kept");
  run();
  EXPECT_EQ(requests(), "[db.fdb]\r\nDataRestore=n\r\nRestore=n\r\nBackup=n\r\nRestoreFrom=\r\n");
  EXPECT_EQ(readFile(dataDir() / "keep.txt"), "kept");
  // The backup's row is not in the backup; the restored database holds the
  // rows written after it was put in place.
  std::vector<std::string> operations;
  for (const auto& row : libraryLog(folder.libraryDb())) operations.push_back(row[0]);
  EXPECT_EQ(operations, (std::vector<std::string>{"Restore", "Restore DATA Folder"}));
}

// Hosted mode: the main library's requests wait, an account's requests run
// on the account's own folders and library.
TEST_F(BackupRunnerTest, HostedModeRunsTheRequestsOfAccountsOnly) {
  const stdfs::path acme = folder.path() / "acme";
  stdfs::create_directories(acme);
  for (const char* sub : {"db", "data"})
    stdfs::copy(folder.paths().accountTemplate / sub, acme / sub, stdfs::copy_options::recursive);
  addMark(acme / "db" / "db.fdb", "acme-mark");
  writeOptions({"IsTavenorHosted=Y"});
  start();
  writeRequests("[db.fdb]\r\nBackup=y\r\n[acme/db.fdb]\r\nBackup=y\r\n[nosuch/db.fdb]\r\nBackup=y\r\n"
                "[db/db.fdb]\r\nBackup=y\r\n");
  run();

  EXPECT_EQ(requests(), "[db.fdb]\r\nBackup=y\r\n[acme/db.fdb]\r\nBackup=n\r\n[nosuch/db.fdb]\r\nBackup=y\r\n"
                        "[db/db.fdb]\r\nBackup=y\r\n");
  EXPECT_TRUE(stdfs::is_empty(backupDir()));
  const stdfs::path acmeBackup = acme / "backup" / ("db_" + today() + ".fdb");
  EXPECT_EQ(marksOfBackup(acmeBackup), std::vector<std::string>{"acme-mark"});
  EXPECT_TRUE(stdfs::exists(acme / "data" / "db" / "last_backup.log"));
  EXPECT_FALSE(stdfs::exists(dataDir() / "last_backup.log"));
  EXPECT_EQ(libraryLog(acme / "db" / "db.fdb").size(), 1u);
  EXPECT_TRUE(libraryLog(folder.libraryDb()).empty());

  // The account's restore works on its own database folder too.
  addMark(acme / "db" / "db.fdb", "acme-later-mark");
  writeRequests("[acme/db.fdb]\r\nRestore=y\r\nRestoreFrom=db_" + today() + ".fdb\r\n");
  run();
  EXPECT_EQ(marks(acme / "db" / "db.fdb"), std::vector<std::string>{"acme-mark"});
  EXPECT_EQ(marks(acme / "restore" / "db_1.fdb"), (std::vector<std::string>{"acme-later-mark", "acme-mark"}));
  EXPECT_EQ(marks(folder.libraryDb()), std::vector<std::string>{"before-mark"});
}

// While a session holds an account's engine, the server keeps idle
// attachments to the account's databases; a restore's swap is not held up
// by them.
TEST_F(BackupRunnerTest, AnAccountsRestoreIsSwappedInPastTheIdleAttachmentsKeptForItsSessions) {
  const stdfs::path acme = folder.path() / "acme";
  stdfs::create_directories(acme);
  for (const char* sub : {"db", "data"})
    stdfs::copy(folder.paths().accountTemplate / sub, acme / sub, stdfs::copy_options::recursive);
  addMark(acme / "db" / "db.fdb", "acme-mark");
  writeOptions({"IsTavenorHosted=Y"});
  start();
  writeRequests("[acme/db.fdb]\r\nBackup=y\r\n");
  run();
  addMark(acme / "db" / "db.fdb", "acme-later-mark");

  const std::string appDir = methods::AppDir();
  methods::ClaimAccountEngine(appDir, "acme");
  {
    const methods::Folders f = methods::DeriveFolders(appDir, "acme/");
    db::SqlConnection session("session");
    session.setParams({{"Database", f.DbFilesDir + "db.fdb"},
                       {"User_Name", "SYSDBA"},
                       {"Password", methods::DatabasePasswordFor(f)}});
    session.execute("SELECT 1 FROM RDB$DATABASE");
  }
  EXPECT_GE(db::AttachmentPool::instance().idleCount(), 1u);

  writeRequests("[acme/db.fdb]\r\nRestore=y\r\nRestoreFrom=db_" + today() + ".fdb\r\n");
  run();
  methods::ReleaseAccountEngine(appDir, "acme");
  EXPECT_EQ(marks(acme / "db" / "db.fdb"), std::vector<std::string>{"acme-mark"});
  EXPECT_FALSE(stdfs::exists(acme / "db" / "tmp" / "db.fdb"));
}

// A request acts on the library it was made for, whatever is selected
// when the runner gets to it: a backup zips that library's data folder and
// logs into its database, a data-folder restore (which records its
// library) replaces that library's folder, "the newest backup" is the
// newest of that library, and the result log goes where the requester
// waits for it.
TEST_P(BackupRunnerModesTest, RequestsActOnTheLibraryTheyWereMadeForWhateverIsSelectedLater) {
  start();
  auto module = std::make_unique<methods::TServerMethods1>(methods::MainAccount());
  ASSERT_TRUE(module->CreateNewLibrary("Branch", "db3.fdb"));
  ASSERT_TRUE(module->SetLibraryDB("db3.fdb"));
  module.reset();
  const stdfs::path db3Data = folder.paths().dataRoot / "db3";
  writeFile(db3Data / "branch.txt", "db3");
  writeFile(dataDir() / "main.txt", "main");
  // Made while db3 was selected elsewhere: reported to db3's data folder.
  writeRequests("[db.fdb]\r\nBackup=y\r\nReportTo=db3.fdb\r\n");
  run();

  EXPECT_EQ(marksOfBackup(backupOf("db")), std::vector<std::string>{"before-mark"});
  const auto names = zipNames(backupOf("db", ".zip"));
  EXPECT_NE(std::find(names.begin(), names.end(), "main.txt"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "branch.txt"), names.end());
  EXPECT_TRUE(stdfs::exists(db3Data / "last_backup.log"));
  EXPECT_EQ(libraryLog(folder.libraryDb()).size(), 1u);
  EXPECT_TRUE(libraryLog(dbDir() / "db3.fdb").empty());
  EXPECT_EQ(backupState(folder.libraryDb()), 0);

  // db3's own backup is older than the main library's: a restore of db3
  // from "the newest" takes db3's, never the main library's.
  addMark(dbDir() / "db3.fdb", "db3-mark");
  writeRequests("[db3.fdb]\r\nBackup=y\r\n");
  run();
  stdfs::last_write_time(backupOf("db"), stdfs::file_time_type::clock::now() + std::chrono::hours(1));
  addMark(dbDir() / "db3.fdb", "db3-later-mark");
  writeRequests("[db3.fdb]\r\nRestore=y\r\nRestoreFrom=\r\n");
  run();
  EXPECT_EQ(marks(dbDir() / "db3.fdb"), std::vector<std::string>{"db3-mark"});

  // A data-folder restore recorded for the main library replaces the main
  // library's folder, though db3 is selected.
  writeFile(dataDir() / "main.txt", "changed");
  writeRequests("[data]\r\nDataRestore=y\r\nRestoreFrom=\r\nLibrary=db.fdb\r\n");
  run();
  EXPECT_EQ(readFile(dataDir() / "main.txt"), "main");
  EXPECT_EQ(readFile(db3Data / "branch.txt"), "db3");
  EXPECT_EQ(libraryLog(folder.libraryDb()).back()[0], "Restore DATA Folder");
}

// A request whose library is gone, or that names none, is discarded with a
// log line; a library deleted through the server takes its waiting
// requests with it, so a new library of the same name is never replaced.
TEST_F(BackupRunnerTest, RequestsOfALibraryThatIsGoneAreDiscarded) {
  start();
  auto module = std::make_unique<methods::TServerMethods1>(methods::MainAccount());
  ASSERT_TRUE(module->CreateNewLibrary("Branch", "db3.fdb"));
  addMark(dbDir() / "db3.fdb", "db3-mark");
  writeRequests("[db3.fdb]\r\nBackup=y\r\n");
  run();
  writeRequests("[db3.fdb]\r\nRestore=y\r\nRestoreFrom=\r\n[data]\r\nDataRestore=y\r\nLibrary=db3.fdb\r\n"
                "[db7.fdb]\r\nBackup=y\r\n");
  ASSERT_TRUE(module->DeleteLibrary("db3.fdb"));
  ASSERT_TRUE(module->CreateNewLibrary("New branch", "db3.fdb"));
  addMark(dbDir() / "db3.fdb", "new-db3-mark");
  module.reset();

  ::testing::internal::CaptureStderr();
  run();
  const std::string output = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(requests(), "[db3.fdb]\r\nRestore=n\r\nRestoreFrom=\r\n[data]\r\nDataRestore=n\r\nLibrary=db3.fdb\r\n"
                        "[db7.fdb]\r\nBackup=n\r\n");
  EXPECT_EQ(marks(dbDir() / "db3.fdb"), std::vector<std::string>{"new-db3-mark"});
  EXPECT_NE(output.find("the library db7.fdb is gone"), std::string::npos) << output;
  // The requester, who waits for a result log, hears it too.
  EXPECT_NE(readFile(dataDir() / "last_backup.log").find("not carried out: the library db7.fdb is gone"),
            std::string::npos);
  EXPECT_FALSE(stdfs::exists(backupOf("db7")));
}

// The backup mode belongs to the database backed up: a selected library
// that some other tool holds in backup mode is neither in the way nor
// taken out of it.
TEST_F(BackupRunnerTest, TheBackupModeIsSetOnTheDatabaseBackedUpNotOnTheSelectedLibrary) {
  start();
  auto module = std::make_unique<methods::TServerMethods1>(methods::MainAccount());
  ASSERT_TRUE(module->CreateNewLibrary("Branch", "db3.fdb"));
  ASSERT_TRUE(module->SetLibraryDB("db3.fdb"));
  module.reset();
  executeOnDatabase(dbDir() / "db3.fdb", "ALTER DATABASE BEGIN BACKUP");
  writeRequests("[db.fdb]\r\nBackup=y\r\n");
  run();

  EXPECT_EQ(requests(), "[db.fdb]\r\nBackup=n\r\n");
  EXPECT_EQ(marksOfBackup(backupOf("db")), std::vector<std::string>{"before-mark"});
  EXPECT_EQ(backupState(folder.libraryDb()), 0);
  EXPECT_NE(backupState(dbDir() / "db3.fdb"), 0);
  executeOnDatabase(dbDir() / "db3.fdb", "ALTER DATABASE END BACKUP");
}

// A killed server's restore through a database server may go on in that
// server: the next run finds its working file in use, waits rather than
// fail, keeps the request asked for and tells the requester; once the
// file is free the request is carried out and only then marked done.
TEST_F(BackupRunnerTest, ARestoreWaitsWhileTheDatabaseServerStillWritesAnEarlierRun) {
  start();
  backUpMainLibrary();
  addMark(folder.libraryDb(), "after-mark");
  stdfs::create_directories(dbDir() / "tmp");
  stdfs::copy_file(folder.blankDb(), dbDir() / "tmp" / "db.fdb.part");
  auto earlierRun = std::make_unique<db::SqlConnection>("earlier-run");
  earlierRun->setParams({{"Database", (dbDir() / "tmp" / "db.fdb.part").string()}, {"User_Name", "SYSDBA"}});
  earlierRun->open();

  writeRequests("[db.fdb]\r\nRestore=y\r\nRestoreFrom=\r\n");
  run();
  EXPECT_EQ(requests(), "[db.fdb]\r\nRestore=y\r\nRestoreFrom=\r\n");
  EXPECT_NE(restoreLog().find("The restore waits"), std::string::npos) << restoreLog();
  EXPECT_EQ(marks(folder.libraryDb()), (std::vector<std::string>{"after-mark", "before-mark"}));
  EXPECT_FALSE(busyFlag());

  earlierRun.reset();
  run();
  EXPECT_EQ(requests(), "[db.fdb]\r\nRestore=n\r\nRestoreFrom=\r\n");
  EXPECT_EQ(marks(folder.libraryDb()), std::vector<std::string>{"before-mark"});
  EXPECT_TRUE(restoreLog().ends_with("Restore function has been completed.\r\n")) << restoreLog();
}

// A restored database whose live file is gone is never thrown away: it may
// be the only copy left.
TEST_F(BackupRunnerTest, ARestoredFileWithoutItsLiveFileIsKept) {
  start();
  writeFile(dbDir() / "tmp" / "gone.fdb", "restored pages");
  server->SwapInRestoredDatabases();
  EXPECT_EQ(readFile(dbDir() / "tmp" / "gone.fdb"), "restored pages");
  EXPECT_FALSE(stdfs::exists(dbDir() / "gone.fdb"));
}

}  // namespace
}  // namespace ostrel::test
