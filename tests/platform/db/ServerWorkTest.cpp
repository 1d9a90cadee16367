// A connection that does the server's own work on a database someone else
// owns: the owner's database triggers do not run in it, and neither a lock
// the owner holds nor a statement that never ends holds it for ever.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>

#include "platform/db/DbError.h"
#include "platform/db/SqlTransaction.h"
#include "tests/platform/db/DbFixture.h"

namespace ostrel::db::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Generous: a hang shows as minutes, a limit as about a second.
constexpr auto kHang = 30s;

class ServerWorkTest : public DbFixture {
 protected:
  void SetUp() override {
    DbFixture::SetUp();
    auto owner = connect();
    owner->executeDirect("CREATE TABLE HELD (ID INTEGER, N INTEGER)");
    owner->executeDirect("INSERT INTO HELD VALUES (1, 0)");
    owner->executeDirect("CREATE TABLE SEEN (CONN BIGINT)");
  }

  std::unique_ptr<SqlConnection> serverWork(std::chrono::seconds lockTimeout = 1s, std::chrono::seconds runTime = 2s) {
    auto c = std::make_unique<SqlConnection>("test.fdb");
    c->setParams(params());
    c->setServerWork(ServerWorkLimits{lockTimeout, runTime, 10s});
    c->open();
    return c;
  }

  // The owner's open transaction that holds the row of HELD.
  std::unique_ptr<SqlConnection> holder_;
  std::unique_ptr<SqlTransaction> held_;
  void holdTheRow() {
    holder_ = connect();
    held_ = std::make_unique<SqlTransaction>(*holder_);
    held_->run("UPDATE HELD SET N = N + 1 WHERE ID = 1");
  }
};

// Runs `work` on a thread of its own and says whether it ended within
// kHang. When it did not, `release` (the owner giving its lock up) lets it
// end, so that a failing test does not hang itself.
template <class F>
bool endsInTime(F work, const std::function<void()>& release = {}) {
  auto done = std::async(std::launch::async, std::move(work));
  if (done.wait_for(kHang) == std::future_status::ready) return true;
  if (release) release();
  done.wait();
  return false;
}

TEST_F(ServerWorkTest, RunsNoDatabaseTriggerOfTheOwner) {
  auto owner = connect();
  owner->executeDirect("CREATE TRIGGER ON_CONNECT ON CONNECT AS BEGIN INSERT INTO SEEN VALUES (CURRENT_CONNECTION); END");
  owner->executeDirect(
      "CREATE TRIGGER ON_START ON TRANSACTION START AS BEGIN INSERT INTO SEEN VALUES (CURRENT_CONNECTION); END");
  owner->close();
  std::string connection;
  {
    auto work = serverWork();
    SqlDataSet rows(work.get());
    rows.setCommandText("SELECT CURRENT_CONNECTION FROM RDB$DATABASE");
    rows.open();
    connection = data::valueToText(rows.rows().at(0)[0]);
    rows.close();
    work->execute("INSERT INTO HELD VALUES (2, 0)");
    work->close();
  }
  EXPECT_EQ(data::valueToText(scalar("SELECT COUNT(*) FROM SEEN WHERE CONN = " + connection)), "0");
  // They run for everyone else: the counting query's own transaction, say.
  EXPECT_NE(data::valueToText(scalar("SELECT COUNT(*) FROM SEEN WHERE CONN <> " + connection)), "0");
}

TEST_F(ServerWorkTest, AnOnConnectTriggerWaitingOnTheOwnersLockDoesNotHoldTheConnect) {
  auto owner = connect();
  owner->executeDirect("CREATE TRIGGER WAIT_ON_CONNECT ON CONNECT AS BEGIN UPDATE HELD SET N = N + 1 WHERE ID = 1; END");
  holdTheRow();
  std::string admin;
  ASSERT_TRUE(endsInTime([&] {
    auto work = serverWork();
    SqlDataSet rows(work.get());
    rows.setCommandText("SELECT N FROM HELD WHERE ID = 1");
    rows.open();
    admin = data::valueToText(rows.rows().at(0)[0]);
  }, [&] { held_->rollback(); }));
  EXPECT_EQ(admin, "0");
  held_->rollback();
}

TEST_F(ServerWorkTest, ALockWaitAndAStatementWithoutEndFailWithinTheirLimits) {
  holdTheRow();
  struct Case {
    const char* what;
    const char* sql;
  };
  const Case cases[] = {
      {"lock wait", "UPDATE HELD SET N = 5 WHERE ID = 1"},
      {"endless loop", "EXECUTE BLOCK AS DECLARE I INTEGER = 0; BEGIN WHILE (1 = 1) DO I = I + 1; END"},
  };
  for (const Case& c : cases) {
    auto work = serverWork();
    bool failed = false;
    ASSERT_TRUE(endsInTime([&] {
      try {
        work->executeDirect(c.sql);
      } catch (const DbError&) {
        failed = true;
      }
    }, [&] { held_->rollback(); })) << c.what;
    EXPECT_TRUE(failed) << c.what;
    // The connection works on afterwards, within a new limit.
    EXPECT_NO_THROW(work->execute("INSERT INTO SEEN VALUES (7)")) << c.what;
  }
  held_->rollback();
}

TEST_F(ServerWorkTest, AReadThatRunsTooLongIsCancelledWhileItsRowsAreRead) {
  auto work = serverWork(1s, 1s);
  SqlDataSet rows(work.get());
  // An endless selectable block: rows come until the limit ends it.
  rows.setCommandText(
      "EXECUTE BLOCK RETURNS (N INTEGER) AS BEGIN N = 0; WHILE (1 = 1) DO BEGIN N = N + 1; "
      "IF (MOD(N, 100000) = 0) THEN SUSPEND; END END");
  bool failed = false;
  ASSERT_TRUE(endsInTime([&] {
    try {
      rows.open();
      rows.rows();
    } catch (const DbError&) {
      failed = true;
    }
  }));
  EXPECT_TRUE(failed);
}

}  // namespace
}  // namespace ostrel::db::test
