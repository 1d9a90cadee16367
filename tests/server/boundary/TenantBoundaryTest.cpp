// What a tenant owns and the server uses: the login pairs a new account
// starts with, and the tenant's database code in the server's own work on
// the account's databases (login checks, backups), in both database modes.

#include <chrono>
#include <functional>
#include <future>

#include "platform/db/SqlConnection.h"
#include "platform/db/SqlTransaction.h"
#include "server/core/AccountEngines.h"
#include "server/core/ServerGlobals.h"
#include "tests/server/boundary/BoundaryFixture.h"

namespace fs = std::filesystem;

namespace ostrel::test {
namespace {

using rpc::Arg;
using namespace std::chrono_literals;

class TenantBoundaryTest : public BoundaryFixture {};

// Every account starts with pairs of its own: neither the host's pairs open
// it, nor do its pairs open the main library or another account.
TEST_P(TenantBoundaryTest, ANewAccountsLoginsAreItsOwn) {
  if (IsSkipped()) return;
  const auto [hostId, hostPass] = adminPair(Party::Main);
  const auto [acmeId, acmePass] = adminPair(Party::Acme);
  const auto [betaId, betaPass] = adminPair(Party::Beta);
  ASSERT_FALSE(acmePass.empty());
  EXPECT_NE(acmePass, hostPass);
  EXPECT_NE(acmePass, betaPass);
  struct Case {
    const char* what;
    std::string id, password, account;
  };
  const Case refused[] = {{"the host's pair naming acme", hostId, hostPass, "acme"},
                          {"acme's pair naming beta", acmeId, acmePass, "beta"},
                          {"acme's pair naming no account", acmeId, acmePass, ""}};
  for (const Case& c : refused) EXPECT_NE(refusal("L" + c.id, c.password, c.account), "") << c.what;
  EXPECT_EQ(refusal("L" + acmeId, acmePass, "acme"), "");
  // Nor does the account's blank library, which new libraries are copied
  // from, hold the host's pairs for the tenant to read.
  session(Party::Acme).call("ExecSQLBlank", {Arg::text("SELECT ADMIN_PASS FROM OPTIONS")});
  for (const data::Row& row : session(Party::Acme).fetchProvider("BlankDataSetProvider").rows)
    EXPECT_NE(data::valueToText(row.at(0)), hostPass);
}

// A tenant's ON CONNECT trigger that waits on a lock the tenant holds runs
// in none of the server's own attaches: a login check naming the account
// and a backup of its library go on while the lock is held.
TEST_P(TenantBoundaryTest, ATenantsConnectTriggerHoldsUpNoLoginCheckNorBackup) {
  if (IsSkipped()) return;
  send(Party::Acme, "CREATE TABLE HELD (ID INTEGER, N INTEGER)");
  send(Party::Acme, "INSERT INTO HELD VALUES (1, 0)");
  send(Party::Acme, "CREATE TRIGGER HOLD_UP ON CONNECT AS BEGIN UPDATE HELD SET N = N + 1 WHERE ID = 1; END");
  // The tenant holds the row in a transaction of its own.
  const methods::EngineLogin engine = methods::AccountEngine(folder.dir(), "acme");
  db::SqlConnection holder("db.fdb");
  holder.setParams({{"Database", engine.host + ":" + libraryDb(Party::Acme)},
                    {"User_Name", methods::kDbUser},
                    {"Password", engine.password}});
  auto held = std::make_unique<db::SqlTransaction>(holder);
  held->run("UPDATE HELD SET N = N + 1 WHERE ID = 1");
  // Each step on a thread of its own, given far more time than it needs;
  // one that hangs fails, and the tenant's lock goes so that it ends.
  auto endsInTime = [&](const std::function<void()>& step) {
    auto done = std::async(std::launch::async, step);
    if (done.wait_for(90s) == std::future_status::ready) {
      done.get();
      return true;
    }
    held->rollback();
    done.wait();
    return false;
  };

  const auto [acmeId, acmePass] = adminPair(Party::Acme);
  std::string wrong, right;
  EXPECT_TRUE(endsInTime([&] {
    wrong = refusal("L" + acmeId, "wrong", "acme");
    right = refusal("L" + acmeId, acmePass, "acme");
  })) << "login checks naming acme";
  EXPECT_NE(wrong, "");
  EXPECT_EQ(right, "");

  server->Timer1.setInterval(std::chrono::milliseconds(50));
  bool backedUp = false;
  EXPECT_TRUE(endsInTime([&] {
    backedUp = session(Party::Acme)
                   .call("ScheduleBackupRestore", {Arg::integer(0), Arg::text("db.fdb"), Arg::text("")})
                   .result.asBoolean();
  })) << "acme's backup";
  EXPECT_TRUE(backedUp);
  const std::string log = readFile(fs::path(dataFolder(Party::Acme)) / "last_backup.log");
  EXPECT_EQ(log.find("failed"), std::string::npos) << log;
  held->rollback();
}

INSTANTIATE_TEST_SUITE_P(DatabaseModes, TenantBoundaryTest, kBothDatabaseModes, databaseModeName);

}  // namespace
}  // namespace ostrel::test
