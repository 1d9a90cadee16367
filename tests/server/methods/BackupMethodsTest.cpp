// Backup and restore requests as the remote methods record them, and the
// list of backups a client can restore from.

#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include "server/core/BackupRequests.h"
#include "server/core/MadeFiles.h"
#include "tests/server/methods/ModuleFixture.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;

namespace ostrel::test {
namespace {

constexpr int kBackup = 0;
constexpr int kRestore = 1;
constexpr int kDataRestore = 2;

class BackupMethodsTest : public ModuleFixture {
 protected:
  void SetUp() override {
    ModuleFixture::SetUp();
    moduleSettings.resultLogWait = {std::chrono::milliseconds(10), 5};
  }

  fs::path requestFile() const { return folder.path() / "ostrel_br.ini"; }
  // Libraries and backups the requests may name.
  void addDatabase(const std::string& name) { writeFile(folder.paths().dbDir / name, ""); }
  // Backups as the runner leaves them: written, and recorded as its own.
  void addBackups(std::initializer_list<const char*> names) {
    for (const char* name : names) {
      writeFile(folder.paths().backupDir / name, "");
      methods::MadeFiles(folder.path().string() + "/").record((folder.paths().backupDir / name).string());
    }
  }
  std::string requests() const { return fs::exists(requestFile()) ? readFile(requestFile()) : "(none)"; }
  fs::path dataFolder() const { return folder.paths().dataDbDir; }
};

// What each kind of request writes and what it waits for. No runner runs
// here, so no log appears and the waits end with False.
TEST_F(BackupMethodsTest, EachKindOfRequestWritesItsKeyIntoItsSection) {
  struct Case {
    int what;
    std::string dbFileName;
    std::string bakFile;
    bool result;
    std::string file;
  };
  addDatabase("db3.fdb");
  addBackups({"db_20240305.fdb", "db_20240305.zip"});
  // Each request records the library it is for and the one whose data
  // folder its requester awaits the result log in (the selected one).
  const std::vector<Case> cases = {
      {kBackup, "C:\\Lib\\db\\db3.fdb", "ignored.fdb", false, "[db3.fdb]\r\nBackup=y\r\nReportTo=db.fdb\r\n"},
      {kRestore, "db.fdb", "db_20240305.fdb", false,
       "[db.fdb]\r\nRestore=y\r\nRestoreFrom=db_20240305.fdb\r\nReportTo=db.fdb\r\n"},
      {kRestore, "db.fdb", "", false, "[db.fdb]\r\nRestore=y\r\nRestoreFrom=\r\nReportTo=db.fdb\r\n"},
      {kDataRestore, "anything at all", "db_20240305.zip", true,
       "[data]\r\nDataRestore=y\r\nRestoreFrom=db_20240305.zip\r\nLibrary=db.fdb\r\n"},
      {kDataRestore, "", "", true, "[data]\r\nDataRestore=y\r\nRestoreFrom=\r\nLibrary=db.fdb\r\n"},
      {5, "db.fdb", "", true, "(none)"},
      {-1, "db.fdb", "", false, "(none)"},
  };
  for (const Case& c : cases) {
    fs::remove(requestFile());
    auto module = newModule();
    EXPECT_EQ(module->ScheduleBackupRestore(c.what, c.dbFileName, c.bakFile), c.result) << c.what;
    EXPECT_EQ(requests(), c.file) << c.what;
  }
}

TEST_F(BackupMethodsTest, LaterRequestsChangeTheirKeysInPlace) {
  addDatabase("db2.fdb");
  addBackups({"db_1.fdb", "db_2.fdb"});
  auto module = newModule();
  module->ScheduleBackupRestore(kRestore, "db.fdb", "db_1.fdb");
  module->ScheduleBackupRestore(kBackup, "db2.fdb", "");
  writeFile(requestFile(), readFile(requestFile()) + "[db.fdb]\r\nRestore=n\r\n");  // a duplicate: the first counts
  module->ScheduleBackupRestore(kRestore, "db.fdb", "db_2.fdb");
  module->ScheduleBackupRestore(kBackup, "db.fdb", "");
  EXPECT_EQ(requests(),
            "[db.fdb]\r\nRestore=y\r\nRestoreFrom=db_2.fdb\r\nReportTo=db.fdb\r\nBackup=y\r\n"
            "[db2.fdb]\r\nBackup=y\r\nReportTo=db.fdb\r\n[db.fdb]\r\nRestore=n\r\n");
}

// A request that names no library or backup that is there is refused when
// it is made; "the newest backup" is the newest of the library itself.
TEST_F(BackupMethodsTest, RequestsForWhatIsNotThereAreRefusedWhenMade) {
  struct Case {
    int what;
    std::string dbFileName;
    std::string bakFile;
  };
  addDatabase("db3.fdb");
  addBackups({"db3_20240301.fdb", "db3_20240301.zip", "data_1.zip", "dbx_20240301.fdb"});
  const std::vector<Case> cases = {
      {kBackup, "db9.fdb", ""},                  // no such library
      {kRestore, "db9.fdb", "db3_20240301.fdb"},  // no such library
      {kRestore, "db.fdb", "db_19990101.fdb"},    // no such backup
      {kRestore, "db.fdb", ""},                   // only other libraries' backups
      {kDataRestore, "", ""},                     // no zip of the selected library (data_1.zip is none)
      {kDataRestore, "", "db_19990101.zip"},
  };
  auto module = newModule();
  for (const Case& c : cases)
    EXPECT_FALSE(module->ScheduleBackupRestore(c.what, c.dbFileName, c.bakFile)) << c.what << c.dbFileName << c.bakFile;
  EXPECT_EQ(requests(), "(none)");
  // Another library's backup named outright is the client's choice.
  EXPECT_FALSE(module->ScheduleBackupRestore(kRestore, "db.fdb", "db3_20240301.fdb"));  // the wait ends with False
  EXPECT_NE(requests().find("RestoreFrom=db3_20240301.fdb"), std::string::npos);
}

// Names that would lead out of their folder, or name no database, are
// refused before anything is written.
TEST_F(BackupMethodsTest, NamesOtherThanBareFileNamesAreRefused) {
  struct Case {
    int what;
    std::string dbFileName;
    std::string bakFile;
  };
  const std::vector<Case> cases = {
      {kBackup, "../db.fdb", ""},          {kBackup, "sub/db.fdb", ""},      {kBackup, "/srv/db/db.fdb", ""},
      {kBackup, "db", ""},                 {kBackup, "db.ini", ""},          {kBackup, "C:\\Lib\\..\\db.fdb", ""},
      {kRestore, "db.fdb", "../db.fdb"},   {kRestore, "db.fdb", "x/db.fdb"}, {kRestore, "db.fdb", "db_1.zip"},
      {kRestore, "db.fdb", "C:\\b\\db_1.fdb"}, {kDataRestore, "", "../data.zip"}, {kDataRestore, "", "notes.txt"},
      {7, "../x.fdb", ""},
  };
  auto module = newModule();
  for (const Case& c : cases) {
    EXPECT_FALSE(module->ScheduleBackupRestore(c.what, c.dbFileName, c.bakFile)) << c.dbFileName << c.bakFile;
  }
  EXPECT_EQ(requests(), "(none)");
}

// The old log is deleted first; the new one ends the wait as soon as it
// appears.
TEST_F(BackupMethodsTest, WaitEndsWhenTheRunnerHasWrittenTheLog) {
  moduleSettings.resultLogWait = {std::chrono::milliseconds(20), 1000};
  const fs::path log = dataFolder() / "last_backup.log";
  writeFile(log, "old");
  std::thread runner([&] {
    // The request must first delete the old log.
    while (fs::exists(log)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    while (!fs::exists(requestFile())) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    writeFile(log, "new");
  });
  auto module = newModule();
  EXPECT_TRUE(module->ScheduleBackupRestore(kBackup, "db.fdb", ""));
  runner.join();
  EXPECT_EQ(readFile(log), "new");
}

TEST_F(BackupMethodsTest, RestoreRequestClosesTheSessionsConnections) {
  addBackups({"db_20240305.fdb"});
  auto module = newModule();
  module->ExecSQL("SELECT * FROM LIBRARY");
  ASSERT_TRUE(module->SQLConnection1.connected());
  module->ScheduleBackupRestore(kBackup, "db.fdb", "");
  EXPECT_TRUE(module->SQLConnection1.connected());
  module->ScheduleBackupRestore(kRestore, "db.fdb", "");
  EXPECT_FALSE(module->SQLConnection1.connected());
}

// An unwritable request file: the session's connections are still closed,
// and the error reaches the caller at once, without a wait for a result
// that cannot come.
TEST_F(BackupMethodsTest, UnwritableRequestFileFailsTheCallAtOnce) {
  moduleSettings.resultLogWait = {std::chrono::milliseconds(1000), 100};
  addBackups({"db_20240305.fdb", "db_20240305.zip"});
  fs::create_directory(requestFile());
  const auto began = std::chrono::steady_clock::now();
  const fs::path log = dataFolder() / "last_restore.log";
  writeFile(log, "old");
  auto module = newModule();
  module->ExecSQL("SELECT * FROM LIBRARY");
  EXPECT_THROW(module->ScheduleBackupRestore(kRestore, "db.fdb", ""), std::runtime_error);
  EXPECT_FALSE(module->SQLConnection1.connected());
  EXPECT_THROW(module->ScheduleBackupRestore(kDataRestore, "", ""), std::runtime_error);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(60));  // not the 100 s wait
}

// A stopping server ends the wait for a result log: the call answers
// False, and the session's thread is free to end.
TEST_F(BackupMethodsTest, TheWaitForAResultEndsWhenTheServerStops) {
  moduleSettings.resultLogWait = {std::chrono::milliseconds(1000), 100};
  auto module = newModule();
  std::thread stopper([&] {
    while (!fs::exists(requestFile())) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    moduleSettings.stop->request();
  });
  const auto began = std::chrono::steady_clock::now();
  EXPECT_FALSE(module->ScheduleBackupRestore(kBackup, "db.fdb", ""));
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(60));  // not the 100 s wait
}

TEST_F(BackupMethodsTest, RequestsOfAHostedAccountNameTheAccount) {
  const fs::path account = folder.path() / "acme";
  fs::create_directories(account);
  for (const char* sub : {"db", "data"})
    fs::copy(folder.paths().accountTemplate / sub, account / sub, fs::copy_options::recursive);
  fs::create_directories(account / "backup");
  writeFile(account / "backup" / "db_1.zip", "");
  methods::MadeFiles(folder.path().string() + "/").record((account / "backup" / "db_1.zip").string());
  auto module = newModule(methods::OpenAccount("acme"));
  module->ScheduleBackupRestore(kBackup, "db.fdb", "");
  module->ScheduleBackupRestore(kDataRestore, "", "db_1.zip");
  EXPECT_EQ(requests(), "[acme/db.fdb]\r\nBackup=y\r\nReportTo=db.fdb\r\n"
                        "[acme/data]\r\nDataRestore=y\r\nRestoreFrom=db_1.zip\r\nLibrary=db.fdb\r\n");
}

// The shared request file cannot be grown without end by one account's
// requests for ever new names; known sections and other accounts go on.
TEST_F(BackupMethodsTest, AnAccountsRequestsHoldABoundedNumberOfSections) {
  moduleSettings.resultLogWait = {std::chrono::milliseconds(0), 1};  // no runner answers here
  auto module = newModule();
  for (std::size_t i = 0; i < methods::kMaxRequestSectionsPerAccount; ++i) addDatabase("x" + std::to_string(i) + ".fdb");
  addDatabase("one-more.fdb");
  for (std::size_t i = 0; i < methods::kMaxRequestSectionsPerAccount; ++i)
    module->ScheduleBackupRestore(kBackup, "x" + std::to_string(i) + ".fdb", "");
  ASSERT_EQ(methods::BackupRequestFile(folder.path().string() + "/").sections().size(),
            methods::kMaxRequestSectionsPerAccount);
  const std::string full = requests();
  EXPECT_FALSE(module->ScheduleBackupRestore(kBackup, "one-more.fdb", ""));
  EXPECT_EQ(requests(), full);
  module->ScheduleBackupRestore(kBackup, "x0.fdb", "");  // a known section takes further requests
  EXPECT_EQ(requests(), full);

  // Once their work has ended, the sections of databases that are gone
  // (deleted libraries) make room; those of existing ones stay.
  std::string done = full;
  for (std::size_t at = 0; (at = done.find("Backup=y", at)) != std::string::npos;) done.replace(at, 8, "Backup=n");
  writeFile(folder.path() / "ostrel_br.ini", done);
  for (std::size_t i = 0; i < methods::kMaxRequestSectionsPerAccount; ++i)
    if (i != 1) fs::remove(folder.paths().dbDir / ("x" + std::to_string(i) + ".fdb"));
  module->ScheduleBackupRestore(kBackup, "one-more.fdb", "");
  EXPECT_EQ(requests(), "[x1.fdb]\r\nBackup=n\r\nReportTo=db.fdb\r\n[one-more.fdb]\r\nBackup=y\r\nReportTo=db.fdb\r\n");

  const fs::path account = folder.path() / "acme";
  fs::create_directories(account);
  for (const char* sub : {"db", "data"})
    fs::copy(folder.paths().accountTemplate / sub, account / sub, fs::copy_options::recursive);
  auto neighbour = newModule(methods::OpenAccount("acme"));
  neighbour->ScheduleBackupRestore(kBackup, "db.fdb", "");
  EXPECT_NE(requests().find("[acme/db.fdb]\r\nBackup=y\r\n"), std::string::npos);
}

TEST_F(BackupMethodsTest, BackupListsHoldTheDatabaseOrTheDataBackups) {
  auto module = newModule();
  EXPECT_EQ(module->ExecGetBackupFiles(false), "");
  fs::remove_all(folder.paths().backupDir);
  EXPECT_EQ(module->ExecGetBackupFiles(false), "");  // no backup folder
  fs::create_directory(folder.paths().backupDir);
  addBackups({"db_20240305.fdb", "db3_20240301.fdb", "db_20240305.zip", "notes.fdb", "xdb_1.fdb", "DB_x.fdb", "Db2_1.ZIP"});
  fs::create_directory(folder.paths().backupDir / "db_folder.fdb");
  // What others put into the backup folder is never listed: a file the
  // server did not make, and one of its own backups replaced since.
  writeFile(folder.paths().backupDir / "db_20991231.fdb", "planted");
  fs::remove(folder.paths().backupDir / "db3_20240301.fdb");
  writeFile(folder.paths().backupDir / "db3_20240301.fdb", "planted in its place");

  auto names = [](const std::string& list) {
    std::multiset<std::string> lines;
    std::string::size_type start = 0, end;
    while ((end = list.find("\r\n", start)) != std::string::npos) {
      lines.insert(list.substr(start, end - start));
      start = end + 2;
    }
    EXPECT_EQ(start, list.size()) << "every name ends in CR LF";
    return lines;
  };
  EXPECT_EQ(names(module->ExecGetBackupFiles(false)),
            (std::multiset<std::string>{"db_20240305.fdb", "DB_x.fdb"}));
  EXPECT_EQ(names(module->ExecGetBackupFiles(true)), (std::multiset<std::string>{"db_20240305.zip", "Db2_1.ZIP"}));
}

}  // namespace
}  // namespace ostrel::test
