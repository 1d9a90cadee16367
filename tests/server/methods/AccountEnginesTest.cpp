// The engine of a hosted account: started on first need, started again
// when it dies, ended with the server, and keeping the account's SQL to the
// account's own folder.

#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <functional>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/db/AttachmentPool.h"
#include "platform/db/DbError.h"
#include "platform/db/EngineProcess.h"
#include "platform/db/SqlConnection.h"
#include "platform/db/SqlDataSet.h"
#include "platform/fs/ProcessLock.h"
#include "server/core/AccountEngines.h"
#include "server/core/DataFolders.h"
#include "server/core/DiskSpace.h"
#include "tests/support/FirebirdServer.h"
#include "tests/support/ProcessesAtOnce.h"
#include "tests/support/ProgramFolder.h"

namespace stdfs = std::filesystem;

namespace ostrel::test {
namespace {

void makeAccount(const ProgramFolder& folder, const std::string& id) {
  stdfs::create_directory(folder.path() / id);
  for (const char* sub : {"db", "data"})
    stdfs::copy(folder.path() / "blank_db" / sub, folder.path() / id / sub, stdfs::copy_options::recursive);
}

// Waits (up to a generous limit) until `done` holds.
template <typename Done>
bool eventually(Done done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

bool processGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

class AccountEnginesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OSTREL_REQUIRE_FIREBIRD_SERVER();
    makeAccount(folder, "acme");
    makeAccount(folder, "beta");
    makeAccount(folder, kOddName);
  }
  // A folder name with quotes and spaces, which Firebird's settings take
  // as they are.
  static constexpr const char* kOddName = "x') DROP -- a b";
  void TearDown() override {
    methods::StopAccountEngines();
    methods::setEngineLimits({});
  }
  void setLimits(const std::function<void(methods::EngineLimits&)>& change) {
    methods::EngineLimits limits;
    change(limits);
    methods::setEngineLimits(limits);
  }

  // A connection of account `id` as the server makes them.
  db::ParamList params(const std::string& id, const std::string& file = "db.fdb") {
    const methods::EngineLogin engine = methods::AccountEngine(folder.dir(), id);
    return {{"Database", engine.host + ":" + folder.dir() + id + "/db/" + file},
            {"User_Name", "SYSDBA"},
            {"Password", engine.password},
            {"ServerCharSet", "UTF8"}};
  }
  std::string scalar(const std::string& id, const std::string& sql) {
    db::SqlConnection connection("check");
    connection.setParams(params(id));
    db::SqlDataSet data(&connection);
    data.setCommandText(sql);
    data.open();
    auto rows = data.takeRows();
    connection.close();
    return rows.empty() ? std::string() : data::valueToText(rows.at(0).at(0));
  }
  void execute(const std::string& id, const std::string& sql) {
    db::SqlConnection connection("check");
    connection.setParams(params(id));
    connection.executeDirect(sql);
    connection.close();
  }

  ProgramFolder folder;
};

TEST_F(AccountEnginesTest, StartsOnFirstNeedServesItsAccountAndComesBackOnItsPort) {
  EXPECT_EQ(methods::FindAccountEngine(folder.dir(), "acme"), nullptr);
  const methods::Folders f = methods::DeriveFolders(folder.dir(), "acme/");
  const methods::EngineLogin login = methods::AccountEngine(folder.dir(), "acme");
  EXPECT_EQ(f.DbFilesDir, login.host + ":" + folder.dir() + "acme/db/");
  const db::EngineProcess* engine = methods::FindAccountEngine(folder.dir(), "acme");
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(scalar("acme", "SELECT COUNT(*) FROM OPTIONS"), "1");

  // A wrong password is refused: the engine checks logins.
  db::SqlConnection wrong("wrong");
  db::ParamList bad = params("acme");
  bad.set("Password", "masterkey");
  wrong.setParams(bad);
  EXPECT_THROW(wrong.open(), db::DbError);

  // Killed, it comes back on the same port with the same password.
  const pid_t first = engine->pid();
  ASSERT_GT(first, 0);
  ::kill(first, SIGKILL);
  ASSERT_TRUE(eventually([&] { return engine->restarts() == 1 && engine->pid() > 0; }));
  EXPECT_NE(engine->pid(), first);
  EXPECT_EQ(methods::AccountEngine(folder.dir(), "acme").host, login.host);
  EXPECT_EQ(scalar("acme", "SELECT COUNT(*) FROM OPTIONS"), "1");

  // An account whose name holds quotes and spaces is served as well.
  EXPECT_EQ(scalar(kOddName, "SELECT COUNT(*) FROM OPTIONS"), "1");

  const pid_t second = engine->pid();
  methods::StopAccountEngines();
  EXPECT_TRUE(processGone(second));
}

// While sessions hold an account's engine, the idle attachments to its
// databases are kept for the next statement; none outlives the run of the
// engine it was made with, the last session's hold, or the engine.
TEST_F(AccountEnginesTest, IdleAttachmentsStayWhileSessionsHoldTheEngineButNeverOutliveItsRun) {
  const std::string thisAttachment = "SELECT CURRENT_CONNECTION FROM RDB$DATABASE";
  db::AttachmentPool& pool = db::AttachmentPool::instance();
  EXPECT_NE(scalar("acme", thisAttachment), scalar("acme", thisAttachment));  // not held: attached anew
  EXPECT_EQ(pool.idleCount(), 0u);

  methods::ClaimAccountEngine(folder.dir(), "acme");
  methods::ClaimAccountEngine(folder.dir(), "acme");
  const std::string kept = scalar("acme", thisAttachment);
  EXPECT_EQ(scalar("acme", thisAttachment), kept);
  EXPECT_EQ(scalar("beta", "SELECT COUNT(*) FROM OPTIONS"), "1");  // beta's engine is not held
  EXPECT_EQ(pool.idleCount(), 1u);

  // The engine dies and is started again: the next statement works on a
  // new attachment, not on the dead one.
  const db::EngineProcess* engine = methods::FindAccountEngine(folder.dir(), "acme");
  ASSERT_NE(engine, nullptr);
  ::kill(engine->pid(), SIGKILL);
  ASSERT_TRUE(eventually([&] { return engine->restarts() == 1 && engine->pid() > 0; }));
  const std::string afterRestart = scalar("acme", thisAttachment);
  EXPECT_EQ(scalar("acme", thisAttachment), afterRestart);
  EXPECT_EQ(pool.idleCount(), 1u);

  // Held by one session still, then by none.
  methods::ReleaseAccountEngine(folder.dir(), "acme");
  EXPECT_EQ(pool.idleCount(), 1u);
  methods::ReleaseAccountEngine(folder.dir(), "acme");
  EXPECT_EQ(pool.idleCount(), 0u);

  // The engine stops while a session holds it.
  methods::ClaimAccountEngine(folder.dir(), "acme");
  scalar("acme", thisAttachment);
  EXPECT_EQ(pool.idleCount(), 1u);
  methods::StopAccountEngines();
  EXPECT_EQ(pool.idleCount(), 0u);
  methods::ReleaseAccountEngine(folder.dir(), "acme");
}

// The account's own SQL reaches no database and writes no file outside the
// account's folder, whichever way it names one.
TEST_F(AccountEnginesTest, AccountSqlStaysInsideTheAccountFolder) {
  ASSERT_TRUE(methods::AccountEngine(folder.dir(), "beta").password.size() > 0);
  const std::string beta = folder.dir() + "beta/db/db.fdb";
  const std::string main = folder.libraryDb().string();
  // Another account's database (its engine running or not) and the main
  // library's, from EXECUTE STATEMENT ON EXTERNAL, with or without a host.
  const methods::EngineLogin betaEngine = methods::AccountEngine(folder.dir(), "beta");
  for (const std::string& target : {beta, main, betaEngine.host + ":" + beta, "127.0.0.1:" + main}) {
    SCOPED_TRACE(target);
    EXPECT_THROW(scalar("acme", "EXECUTE BLOCK RETURNS (N INTEGER) AS BEGIN EXECUTE STATEMENT 'SELECT COUNT(*) FROM "
                                "OPTIONS' ON EXTERNAL DATA SOURCE '" + target + "' AS USER 'SYSDBA' PASSWORD '" +
                                betaEngine.password + "' INTO :N; SUSPEND; END"),
                 db::DbError);
  }

  // Files the SQL names outside the account's folder: none is made.
  const stdfs::path outside = folder.path() / "beta" / "db";
  // A link inside the account's folder that leads out of it.
  stdfs::create_directory_symlink(outside, folder.path() / "acme" / "db" / "link");
  const stdfs::path linked = folder.path() / "acme" / "db" / "link";
  const std::vector<std::pair<std::string, stdfs::path>> writes = {
      {"CREATE SHADOW 7 '" + (outside / "shadow.fdb").string() + "'", outside / "shadow.fdb"},
      {"ALTER DATABASE ADD DIFFERENCE FILE '" + (outside / "diff.delta").string() + "'", outside / "diff.delta"},
      {"CREATE TABLE EXT_T EXTERNAL FILE '" + (outside / "ext.txt").string() + "' (C CHAR(10))", outside / "ext.txt"},
      {"CREATE SHADOW 8 '" + (folder.path() / "db" / "shadow.fdb").string() + "'", folder.path() / "db" / "shadow.fdb"},
      {"CREATE SHADOW 10 '" + (linked / "linked.fdb").string() + "'", outside / "linked.fdb"},
      {"ALTER DATABASE ADD DIFFERENCE FILE '" + (linked / "linked.delta").string() + "'", outside / "linked.delta"},
  };
  for (const auto& [sql, file] : writes) {
    SCOPED_TRACE(sql);
    try {
      execute("acme", sql);
      execute("acme", "ALTER DATABASE BEGIN BACKUP");
      execute("acme", "ALTER DATABASE END BACKUP");
      execute("acme", "INSERT INTO EXT_T VALUES ('x')");
    } catch (const db::DbError&) {
      // Refused: what counts is that no file appeared.
    }
    EXPECT_FALSE(stdfs::exists(file));
  }
  // Inside its own folder a shadow is the account's own business.
  const stdfs::path own = folder.path() / "acme" / "db" / "own_shadow.fdb";
  execute("acme", "CREATE SHADOW 9 '" + own.string() + "'");
  EXPECT_TRUE(stdfs::exists(own));
}

// An engine no session holds and that serves nothing stops after the idle
// time; the account's pairs recorded then answer login checks without an
// engine until the library file changes.
TEST_F(AccountEnginesTest, IdleEnginesStopAndLeaveTheirPairsRecorded) {
  setLimits([](methods::EngineLimits& l) { l.idleTime = std::chrono::milliseconds(1); });
  execute("acme", "UPDATE OPTIONS SET ADMIN_PASS = 'idle-pass'");
  const pid_t pid = methods::FindAccountEngine(folder.dir(), "acme")->pid();
  methods::ClaimAccountEngine(folder.dir(), "acme");
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(methods::StopIdleAccountEngines(), 0u);  // a session holds it
  methods::ReleaseAccountEngine(folder.dir(), "acme");
  {
    // An open connection (of any process) keeps it running.
    db::SqlConnection open("open");
    open.setParams(params("acme"));
    open.open();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(methods::StopIdleAccountEngines(), 0u);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(methods::StopIdleAccountEngines(), 1u);
  EXPECT_EQ(methods::FindAccountEngine(folder.dir(), "acme"), nullptr);
  EXPECT_TRUE(eventually([&] { return processGone(pid); }));

  std::optional<methods::ProgramLogins> logins;
  ASSERT_TRUE(methods::RecordedLibraryLogins(folder.dir(), "acme", logins));
  ASSERT_TRUE(logins);
  EXPECT_EQ(logins->AdminPass, "idle-pass");
  EXPECT_EQ(methods::FindAccountEngine(folder.dir(), "acme"), nullptr);
  // Nothing was recorded for an account whose engine never ran.
  EXPECT_FALSE(methods::RecordedLibraryLogins(folder.dir(), "beta", logins));
  // A library file changed behind the record (a restore swapped in, say).
  const stdfs::path db = folder.path() / "acme" / "db" / "db.fdb";
  stdfs::last_write_time(db, stdfs::last_write_time(db) + std::chrono::seconds(1));
  EXPECT_FALSE(methods::RecordedLibraryLogins(folder.dir(), "acme", logins));
}

// Login checks of clients that have not logged in start engines only
// within the spare count of engines that no session holds.
TEST_F(AccountEnginesTest, LoginChecksStartEnginesOnlyWithinTheSpareCount) {
  makeAccount(folder, "gamma");
  setLimits([](methods::EngineLimits& l) { l.spareEngines = 1; });
  methods::ClaimAccountEngine(folder.dir(), "beta");  // a session's engine does not count
  methods::AccountEngine(folder.dir(), "beta");
  ASSERT_TRUE(methods::AccountEngineForLoginCheck(folder.dir(), "acme"));
  // acme's engine serves nothing: it makes room for gamma's.
  ASSERT_TRUE(methods::AccountEngineForLoginCheck(folder.dir(), "gamma"));
  EXPECT_EQ(methods::FindAccountEngine(folder.dir(), "acme"), nullptr);
  EXPECT_EQ(methods::RunningAccountEngines(), 2u);
  {
    // While gamma's serves a connection there is no room: the check is refused.
    db::SqlConnection open("open");
    open.setParams(params("gamma"));
    open.open();
    EXPECT_FALSE(methods::AccountEngineForLoginCheck(folder.dir(), "acme"));
    EXPECT_EQ(methods::FindAccountEngine(folder.dir(), "acme"), nullptr);
    EXPECT_EQ(methods::RunningAccountEngines(), 2u);
  }
  // A running engine answers a check whatever the count.
  EXPECT_TRUE(methods::AccountEngineForLoginCheck(folder.dir(), "gamma"));
  methods::ReleaseAccountEngine(folder.dir(), "beta");
}

// A sort needs more temporary space than the engine may write in one
// file: the statement fails, the engine goes on. While a sort runs its
// file counts for the account.
TEST_F(AccountEnginesTest, SortFilesAreBoundedAndCountForTheAccount) {
  setLimits([](methods::EngineLimits& l) {
    l.fileSizeLimit = std::uint64_t{128} << 20;
    l.tempCacheBytes = std::uint64_t{1} << 20;
  });
  const std::string wide = "SELECT COUNT(*) FROM (SELECT LPAD('x', 1000, 'y') || A.RDB$FIELD_NAME || B.RDB$FIELD_NAME "
                           "AS S FROM RDB$RELATION_FIELDS A, ";
  // Several hundred MB to sort.
  try {
    scalar("acme", wide + "RDB$RELATION_FIELDS B ORDER BY 1)");
    ADD_FAILURE() << "the sort passed the limit";
  } catch (const db::DbError& e) {
    EXPECT_NE(std::string(e.what()).find("sort"), std::string::npos) << e.what();
  }
  const db::EngineProcess* engine = methods::FindAccountEngine(folder.dir(), "acme");
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(scalar("acme", "SELECT COUNT(*) FROM OPTIONS"), "1");
  EXPECT_EQ(engine->restarts(), 0);

  // Some 30 MB to sort: its file is seen while the statement runs.
  const methods::Folders account = methods::DeriveFolderFiles(folder.dir(), "acme/");
  const std::uint64_t before = methods::measureAccountUsage(account);
  std::atomic<bool> done = false;
  std::string sorted;
  std::thread sort([&] {
    try {
      sorted = scalar("acme", wide + "(SELECT FIRST 20 RDB$FIELD_NAME FROM RDB$RELATION_FIELDS) B ORDER BY 1)");
    } catch (const std::exception& e) {
      sorted = e.what();
    }
    done = true;
  });
  std::uint64_t seen = 0, usage = 0;
  while (!done && seen == 0) {
    seen = methods::AccountEngineTempBytes(folder.dir(), "acme");
    if (seen > 0) usage = methods::measureAccountUsage(account);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  sort.join();
  EXPECT_GT(std::atoi(sorted.c_str()), 0) << sorted;
  EXPECT_GT(seen, 0u);
  EXPECT_GT(usage, before);
}

// Two server processes on one program folder: one engine, whose root and
// password the second process takes as they are.
TEST_F(AccountEnginesTest, ASecondProcessUsesTheRunningEngine) {
  const stdfs::path shared = folder.path() / "shared";
  stdfs::create_directory(shared);
  auto waitFor = [&](const stdfs::path& file) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (!stdfs::exists(file) && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return stdfs::exists(file);
  };
  const int failed = runProcessesAtOnce(2, [&](int p) {
    const methods::EngineLogin login = methods::AccountEngine(folder.dir(), "acme");
    bool ok = scalar("acme", "SELECT COUNT(*) FROM OPTIONS") == "1";
    std::ofstream(shared / ("login" + std::to_string(p))) << login.host << " " << login.password;
    // The one that runs the engine ends only once the other has used it.
    std::ofstream(shared / ("used" + std::to_string(p))) << ok;
    ok = waitFor(shared / ("used" + std::to_string(1 - p))) && ok;
    methods::StopAccountEngines();
    return ok;
  });
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(readFile(shared / "login0"), readFile(shared / "login1"));
}

// A process that holds the root but never makes its engine ready: the
// other says so, and writes nothing into that root.
TEST_F(AccountEnginesTest, AnEngineOfAnotherProcessThatIsNotReadyIsAClearError) {
  setLimits([](methods::EngineLimits& l) { l.otherProcessWait = std::chrono::milliseconds(300); });
  const stdfs::path root = stdfs::path(methods::AccountEnginesFolder(folder.dir())) / "acme";
  stdfs::create_directories(root);
  writeFile(root / "firebird.conf", "theirs");
  ostrel::fs::ProcessLock theirs((root / "engine.lock").string(), ostrel::fs::ProcessLock::Wait::Never);
  ASSERT_TRUE(theirs.held());
  try {
    methods::AccountEngine(folder.dir(), "acme");
    ADD_FAILURE() << "an engine was started under another process's root";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("another server process"), std::string::npos) << e.what();
  }
  EXPECT_EQ(readFile(root / "firebird.conf"), "theirs");
  EXPECT_FALSE(stdfs::exists(root / "sysdba.password"));
}

}  // namespace
}  // namespace ostrel::test
