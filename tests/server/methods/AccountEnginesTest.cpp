// The engine of a hosted account: started on first need, started again
// when it dies, ended with the server, and keeping the account's SQL to the
// account's own folder.

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/db/DbError.h"
#include "platform/db/EngineProcess.h"
#include "platform/db/SqlConnection.h"
#include "platform/db/SqlDataSet.h"
#include "server/core/AccountEngines.h"
#include "server/core/DataFolders.h"
#include "tests/support/FirebirdServer.h"
#include "tests/support/ProgramFolder.h"

namespace fs = std::filesystem;

namespace ostrel::test {
namespace {

void makeAccount(const ProgramFolder& folder, const std::string& id) {
  fs::create_directory(folder.path() / id);
  for (const char* sub : {"db", "data"})
    fs::copy(folder.path() / "blank_db" / sub, folder.path() / id / sub, fs::copy_options::recursive);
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
  void TearDown() override { methods::StopAccountEngines(); }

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
  const fs::path outside = folder.path() / "beta" / "db";
  // A link inside the account's folder that leads out of it.
  fs::create_directory_symlink(outside, folder.path() / "acme" / "db" / "link");
  const fs::path linked = folder.path() / "acme" / "db" / "link";
  const std::vector<std::pair<std::string, fs::path>> writes = {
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
    EXPECT_FALSE(fs::exists(file));
  }
  // Inside its own folder a shadow is the account's own business.
  const fs::path own = folder.path() / "acme" / "db" / "own_shadow.fdb";
  execute("acme", "CREATE SHADOW 9 '" + own.string() + "'");
  EXPECT_TRUE(fs::exists(own));
}

}  // namespace
}  // namespace ostrel::test
