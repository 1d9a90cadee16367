// Backups and restores as clients see them over TCP: a request waits for
// the runner's result log, the database and the backup lists show the
// outcome, and the runner works on the requesting session's account.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "server/methods/ServerMethodsUnit1.h"
#include "tests/server/container/BackupTestSupport.h"
#include "tests/server/container/ContainerFixture.h"
#include "tests/support/TestFirebird.h"

namespace stdfs = std::filesystem;

namespace ostrel::test {
namespace {

using rpc::Arg;

class BackupRestoreTest : public ContainerFixture {
 protected:
  void SetUp() override {
    ContainerFixture::SetUp();
    if (IsSkipped()) return;
    moduleSettings.resultLogWait = {std::chrono::milliseconds(50), 1200};
  }

  // The container with housekeeping ticks coming every 50 ms.
  void startTicking() {
    start();
    ASSERT_EQ(server->startupError(), "");
    server->Timer1.setInterval(std::chrono::milliseconds(50));
  }

  std::unique_ptr<rpc::Client> login(const std::string& account = {}) const {
    return connect("L" + admin(), account.empty() ? adminPass() : account + "-pass", account);
  }

  static bool schedule(rpc::Client& client, int what, const std::string& dbFileName, const std::string& bakFile) {
    return client.call("ScheduleBackupRestore", {Arg::integer(what), Arg::text(dbFileName), Arg::text(bakFile)})
        .result.asBoolean();
  }
  static std::string backupFiles(rpc::Client& client, bool isData) {
    return client.call("ExecGetBackupFiles", {Arg::boolean(isData)}).result.asText();
  }
  // The marks of the library the session reads.
  static std::vector<std::string> marksSeenBy(rpc::Client& client) {
    client.call("ExecSQL", {Arg::text("SELECT TITLE FROM LIBRARY WHERE TITLE LIKE '%-mark' ORDER BY TITLE")});
    std::vector<std::string> titles;
    for (const data::Row& row : client.fetchProvider("DataSetProvider1").rows)
      titles.push_back(data::valueToText(row[0]));
    return titles;
  }

  // An account made from the account template, with its own admin
  // password and mark.
  void addAccount(const std::string& account) {
    const stdfs::path dir = folder.path() / account;
    stdfs::create_directories(dir);
    for (const char* sub : {"db", "data"})
      stdfs::copy(folder.paths().accountTemplate / sub, dir / sub, stdfs::copy_options::recursive);
    const stdfs::path db = dir / "db" / "db.fdb";
    execute(db, "UPDATE OPTIONS SET ADMIN_PASS = '" + account + "-pass'");
    addMark(db, account + "-mark");
  }

  std::string backupName(const char* ext = ".fdb") const { return "db_" + today() + ext; }
  stdfs::path waitingRestore() const { return folder.paths().dbDir / "tmp" / "db.fdb"; }
};

// The main library's backups and restores, with the databases embedded and
// on a Firebird server (gbak then works through its service manager).
class MainLibraryBackupTest : public InBothDatabaseModes<BackupRestoreTest> {
 protected:
  void SetUp() override {
    BackupRestoreTest::SetUp();
    if (IsSkipped()) return;
    addMark(folder.libraryDb(), "before-mark");
    startTicking();
  }
};
INSTANTIATE_TEST_SUITE_P(DatabaseModes, MainLibraryBackupTest, kBothDatabaseModes, databaseModeName);

TEST_P(MainLibraryBackupTest, ClientBacksUpAndRestoresItsLibrary) {
  auto client = login();
  EXPECT_EQ(backupFiles(*client, false), "");

  ASSERT_TRUE(schedule(*client, 0, "db.fdb", ""));
  EXPECT_EQ(backupFiles(*client, false), backupName() + "\r\n");
  EXPECT_EQ(backupFiles(*client, true), backupName(".zip") + "\r\n");
  EXPECT_NE(readFile(folder.paths().dataDbDir / "last_backup.log").find("closing file, committing, and finishing"),
            std::string::npos);

  client->call("ExecSQLDirect", {Arg::text("INSERT INTO LIBRARY (IDNO, TITLE) VALUES (0, 'after-mark')")});
  EXPECT_EQ(marksSeenBy(*client), (std::vector<std::string>{"after-mark", "before-mark"}));
  ASSERT_TRUE(schedule(*client, 1, "db.fdb", backupName()));
  EXPECT_TRUE(readFile(folder.paths().dataDbDir / "last_restore.log").ends_with("Restore function has been completed.\r\n"));
  EXPECT_EQ(marksSeenBy(*client), std::vector<std::string>{"before-mark"});
  // No script is left. With a database host the tool works through the
  // host's service manager, which writes the restored file as its own user.
  EXPECT_FALSE(std::filesystem::exists(folder.paths().dataDbDir / "restore.sh"));
  struct stat restored {};
  ASSERT_EQ(::stat(folder.libraryDb().c_str(), &restored), 0);
  EXPECT_EQ(restored.st_uid, GetParam() == DatabaseMode::Server ? serverAccount().uid : ::getuid());

  // Refused names record nothing and end at once.
  EXPECT_FALSE(schedule(*client, 1, "db.fdb", "../../db/db.fdb"));
  EXPECT_FALSE(schedule(*client, 0, "../db.fdb", ""));
  EXPECT_EQ(readFile(folder.path() / "ostrel_br.ini"),
            "[db.fdb]\r\nBackup=n\r\nReportTo=db.fdb\r\nRestore=n\r\nRestoreFrom=" + backupName() + "\r\n");
}

// A restore while another session holds the database waits, and replaces
// the live file at the first tick without a session; what the session
// wrote meanwhile is kept in the safety copy.
TEST_P(MainLibraryBackupTest, RestoreWaitsForTheSessionsThatHoldTheDatabase) {
  auto requester = login();
  ASSERT_TRUE(schedule(*requester, 0, "db.fdb", ""));
  auto holder = login();
  holder->call("ExecSQLDirect", {Arg::text("INSERT INTO LIBRARY (IDNO, TITLE) VALUES (0, 'after-mark')")});

  ASSERT_TRUE(schedule(*requester, 1, "db.fdb", ""));
  EXPECT_NE(readFile(folder.paths().dataDbDir / "last_restore.log").find("because the database was in use"),
            std::string::npos);
  EXPECT_TRUE(stdfs::exists(waitingRestore()));
  // Ticks come and go while sessions are open: the restored file waits.
  const auto ticks = server->Timer1.tickCount();
  ASSERT_TRUE(eventually([&] { return server->Timer1.tickCount() >= ticks + 3; }));
  EXPECT_TRUE(stdfs::exists(waitingRestore()));
  holder->call("ExecSQLDirect", {Arg::text("INSERT INTO LIBRARY (IDNO, TITLE) VALUES (0, 'waiting-mark')")});
  requester->close();
  holder->close();

  ASSERT_TRUE(eventually([&] { return !stdfs::exists(waitingRestore()); }));
  EXPECT_EQ(marks(folder.libraryDb()), std::vector<std::string>{"before-mark"});
  EXPECT_EQ(marks(folder.paths().restoreDir / "db_1.fdb"),
            (std::vector<std::string>{"after-mark", "before-mark", "waiting-mark"}));
  EXPECT_TRUE(readFile(folder.paths().dataDbDir / "last_restore.log").ends_with("Restore function has been completed.\r\n"));
  auto later = login();
  EXPECT_EQ(marksSeenBy(*later), std::vector<std::string>{"before-mark"});
}

// Hosted mode: an account's session backs up and restores its own library
// whatever other sessions do; the main library's requests wait.
TEST_F(BackupRestoreTest, AccountsRequestsWorkOnTheAccountsOwnLibrary) {
  addAccount("acme");
  addAccount("beta");
  writeOptions({"IsTavenorHosted=Y"});
  startTicking();
  auto acme = login("acme");
  auto beta = login("beta");
  beta->call("ExecSQLDirect", {Arg::text("INSERT INTO LIBRARY (IDNO, TITLE) VALUES (0, 'beta-later-mark')")});
  ASSERT_TRUE(schedule(*acme, 0, "db.fdb", ""));
  EXPECT_EQ(backupFiles(*acme, false), backupName() + "\r\n");
  EXPECT_EQ(backupFiles(*beta, false), "");
  EXPECT_EQ(marksOfBackup(folder.path() / "acme" / "backup" / backupName()), std::vector<std::string>{"acme-mark"});

  acme->call("ExecSQLDirect", {Arg::text("INSERT INTO LIBRARY (IDNO, TITLE) VALUES (0, 'acme-later-mark')")});
  ASSERT_TRUE(schedule(*acme, 1, "db.fdb", backupName()));
  EXPECT_EQ(marksSeenBy(*acme), std::vector<std::string>{"acme-mark"});
  EXPECT_EQ(marksSeenBy(*beta), (std::vector<std::string>{"beta-later-mark", "beta-mark"}));

  server->setModuleSettings({.resultLogWait = {std::chrono::milliseconds(10), 20}});
  auto main = login();
  EXPECT_FALSE(schedule(*main, 0, "db.fdb", ""));
  EXPECT_NE(readFile(folder.path() / "ostrel_br.ini").find("[db.fdb]\r\nBackup=y\r\n"), std::string::npos);
  EXPECT_TRUE(stdfs::is_empty(folder.paths().backupDir));
}

// The busy flag of one account keeps that account's new sessions out, and
// no other account's.
TEST_F(BackupRestoreTest, BusyFlagOfAnAccountKeepsOnlyItsNewSessionsOut) {
  addAccount("acme");
  addAccount("beta");
  writeOptions({"IsTavenorHosted=Y"});
  startTicking();
  writeFile(folder.path() / "acme" / "db" / "backup.$$$", "stop\r\n");
  EXPECT_NE(refusal("L" + admin(), "acme-pass", "acme"), "");
  EXPECT_EQ(refusal("L" + admin(), "beta-pass", "beta"), "");
  EXPECT_EQ(refusal("L" + admin(), adminPass()), "");
  stdfs::remove(folder.path() / "acme" / "db" / "backup.$$$");
  EXPECT_EQ(refusal("L" + admin(), "acme-pass", "acme"), "");
}

}  // namespace
}  // namespace ostrel::test
