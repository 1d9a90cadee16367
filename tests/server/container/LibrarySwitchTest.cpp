// Sessions of one hosted account logging in, writing, reading and logging
// out over TCP while another session of the account keeps switching its
// library: no call fails, and every write a client was told succeeded is in
// one of the account's libraries, once.

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "tests/server/container/ContainerFixture.h"

namespace ostrel::test {
namespace {

using rpc::Arg;

// Empty fixture subclass, so these tests run on ContainerFixture's server, folder and client
// helpers.
class LibrarySwitchTest : public ContainerFixture {};

TEST_F(LibrarySwitchTest, SessionsComingAndGoingWhileTheLibrarySwitchesLoseNothing) {
  constexpr int kWorkers = 8;
  constexpr int kRoundsPerWorker = 6;
  writeOptions({"IsTavenorHosted=Y"});
  start();
  {
    // Scoped so the admin client goes away once the acme account exists.
    auto main = connect("L" + admin(), adminPass());
    ASSERT_TRUE(main->call("ExecCreateUser", {Arg::text("acme")}).result.asBoolean());
  }
  const auto acmeDb = folder.path() / "acme" / "db";
  // Sets the account library's admin password straight in its database file, so the logins below
  // can use "acme-pass" with account "acme".
  execute(acmeDb / "db.fdb", "UPDATE OPTIONS SET ADMIN_PASS = 'acme-pass'");
  auto switcher = connect("L" + admin(), "acme-pass", "acme");
  // A second library, db1.fdb, gives the switcher two libraries to alternate between.
  ASSERT_TRUE(switcher->call("CreateNewLibrary", {Arg::text("Acme east"), Arg::text("db1.fdb")}).result.asBoolean());

  // The switcher loops until this reaches zero, so switching goes on for as long as any worker is
  // still writing.
  std::atomic<int> workersLeft{kWorkers};
  std::atomic<int> switches{0};
  std::mutex mutex;
  std::vector<std::string> failures;
  std::set<std::string> acknowledged;
  auto failed = [&](const std::string& what) {
    std::lock_guard lock(mutex);
    failures.push_back(what);
  };

  std::thread switching([&] {
    const char* libraries[] = {"db1.fdb", "db.fdb"};
    // n % 2 alternates the target: n = 0 gives db1.fdb, n = 1 gives db.fdb, n = 2 gives db1.fdb
    // again.
    for (int n = 0; workersLeft > 0; ++n) {
      try {
        if (!switcher->call("SetLibraryDB", {Arg::text(libraries[n % 2])}).result.asBoolean())
          failed("SetLibraryDB refused");
        ++switches;
      } catch (const std::exception& e) {
        failed(std::string("SetLibraryDB: ") + e.what());
      }
    }
  });
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      for (int round = 0; round < kRoundsPerWorker; ++round) {
        const std::string mark = "w" + std::to_string(w) + "-" + std::to_string(round);
        try {
          auto client = connect("L" + admin(), "acme-pass", "acme");
          // The result is not checked; only a throw counts as failure, so reaching the next step
          // means the client was told the insert succeeded.
          client->call("ExecSQLDirect", {Arg::text("INSERT INTO LIBRARY (IDNO, TITLE) VALUES (0, '" + mark + "')")});
          {
            std::lock_guard lock(mutex);
            acknowledged.insert(mark);
          }
          client->call("ExecSQL", {Arg::text("SELECT COUNT(*) FROM LIBRARY")});
          if (client->fetchProvider("DataSetProvider1").rows.size() != 1) failed(mark + ": no count row");
          client->close();
        } catch (const std::exception& e) {
          failed(mark + ": " + e.what());
        }
      }
      // Decremented after every round, even failed ones, because failures are caught inside the
      // loop; this is what lets the switcher stop.
      --workersLeft;
    });
  }
  for (auto& worker : workers) worker.join();
  switching.join();

  EXPECT_EQ(failures, std::vector<std::string>{});
  EXPECT_GT(switches, 1);
  // A multiset, so a mark stored twice, or in both libraries, counts 2 and breaks the equality
  // below.
  std::multiset<std::string> present;
  for (const char* library : {"db.fdb", "db1.fdb"})
    for (const auto& row : query(acmeDb / library, "SELECT TITLE FROM LIBRARY WHERE TITLE LIKE 'w%-%'"))
      present.insert(text(row.at(0)));
  EXPECT_EQ(present, std::multiset<std::string>(acknowledged.begin(), acknowledged.end()));
  EXPECT_EQ(acknowledged.size(), std::size_t{kWorkers * kRoundsPerWorker});
}

}  // namespace
}  // namespace ostrel::test
