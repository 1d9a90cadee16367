// Two real `ostrel` processes serving one program folder, as several
// application servers share one library: sessions of both move new items
// into the catalogue at the same time, and ask both for backups. Every
// copy must get a barcode of its own and every title one item, whichever
// process moved it; every backup request must be carried out, once. A
// process leaves the other's sessions to it, and one that cannot share the
// engine's lock files with the other is refused.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <thread>

#include "platform/db/ValueConversion.h"
#include "platform/fs/ProcessLock.h"
#include "tests/faults/RunningService.h"
#include "tests/server/container/BackupTestSupport.h"
#include "tests/server/container/ContainerFixture.h"
#include "tests/support/DatabaseMode.h"
#include "tests/support/DbCheck.h"
#include "tests/support/FirebirdServer.h"

namespace ostrel::test {
namespace {

using rpc::Arg;

constexpr int kSessionsPerServer = 4;
constexpr int kRows = 200;

class TwoServersTest : public ::testing::TestWithParam<DatabaseMode> {
 protected:
  void SetUp() override {
    if (GetParam() == DatabaseMode::Server) {
      OSTREL_REQUIRE_FIREBIRD_SERVER();
      folder.useDatabaseHost(sharedFirebirdServer().host());
    }
  }

  ProgramFolder folder;
};

TEST_P(TwoServersTest, NewItemTransfersOfBothProcessesTakeTurns) {
  // The sessions move rows in steps of one row each; the rows of one step
  // carry the same title, ISBN and barcode, so that every step has all of
  // them look for the same item and the same free barcode at once.
  const int sessions = 2 * kSessionsPerServer;
  const std::string step = "(:r / " + std::to_string(sessions) + ")";
  executeOnDatabase(folder.libraryDb(),
                    "EXECUTE BLOCK AS DECLARE r INTEGER = 0; BEGIN WHILE (r < " + std::to_string(kRows) +
                        ") DO BEGIN INSERT INTO LIBRARY_NEW (ID, TITLE, ISBN, BARCODE) VALUES (0, 'Title ' || " +
                        step + ", 'isbn-' || " + step + ", 'BC-' || " + step + "); r = r + 1; END END");
  const std::vector<data::Row> ids = queryDatabase(folder.libraryDb(), "SELECT ID FROM LIBRARY_NEW ORDER BY ID");
  ASSERT_EQ(ids.size(), static_cast<std::size_t>(kRows));

  // Each service reads its port from ostrel.ini when it starts.
  RunningService first(folder);
  ASSERT_TRUE(first.start()) << first.output();
  RunningService second(folder);
  ASSERT_TRUE(second.start()) << second.output();

  std::vector<std::thread> threads;
  std::vector<int> moved(static_cast<std::size_t>(sessions), 0);
  std::vector<std::string> errors(static_cast<std::size_t>(sessions));
  for (int s = 0; s < sessions; ++s) {
    threads.emplace_back([&, s] {
      try {
        auto client = (s % 2 == 0 ? first : second).connect();
        for (std::size_t i = static_cast<std::size_t>(s); i < ids.size(); i += static_cast<std::size_t>(sessions)) {
          const rpc::CallResult r = client->call(
              "ExecMoveNewItem",
              {Arg::integer(0), Arg::integer(0), Arg::integer(0),
               Arg::integer(static_cast<int>(*db::toInt64(ids[i][0]))), Arg::text("BARCODE"), Arg::integer(0),
               Arg::text("ISBN"), Arg::text("TITLE"), Arg::text(""), Arg::text(""), Arg::text("TS"),
               Arg::integer(6), Arg::boolean(false)});
          if (r.result.toDisplayText() == "True") ++moved[static_cast<std::size_t>(s)];
        }
      } catch (const std::exception& e) {
        errors[static_cast<std::size_t>(s)] = e.what();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int s = 0; s < sessions; ++s) {
    EXPECT_EQ(errors[static_cast<std::size_t>(s)], "") << "session " << s;
    EXPECT_EQ(moved[static_cast<std::size_t>(s)], kRows / sessions) << "session " << s;
  }
  EXPECT_TRUE(first.stop()) << first.output();
  EXPECT_TRUE(second.stop()) << second.output();

  const std::int64_t titles = kRows / sessions;
  EXPECT_EQ(queryDatabase(folder.libraryDb(), "SELECT COUNT(*), COUNT(DISTINCT TITLE) FROM LIBRARY"),
            (std::vector<data::Row>{{data::Value(titles), data::Value(titles)}}));
  EXPECT_EQ(queryDatabase(folder.libraryDb(), "SELECT COUNT(*), COUNT(DISTINCT BARCODE), COUNT(BARCODE) FROM LIB_COPIES"),
            (std::vector<data::Row>{{data::Value(std::int64_t{kRows}), data::Value(std::int64_t{kRows}),
                                   data::Value(std::int64_t{kRows})}}));
  // One copy of each step kept the row's barcode, the others got new ones.
  EXPECT_EQ(queryDatabase(folder.libraryDb(), "SELECT COUNT(*) FROM LIB_COPIES WHERE BARCODE STARTING WITH 'BC-'"),
            (std::vector<data::Row>{{data::Value(titles)}}));
}

TEST_P(TwoServersTest, BackupRequestsOfBothProcessesAreEachCarriedOutOnce) {
  // Libraries db1.fdb ... of their own, so that each request has a section
  // of its own in the shared request file.
  constexpr int kLibraries = 6;
  const std::filesystem::path dbDir = folder.paths().dbDir;
  for (int i = 1; i <= kLibraries; ++i)
    std::filesystem::copy_file(folder.libraryDb(), dbDir / ("db" + std::to_string(i) + ".fdb"));

  RunningService first(folder);
  ASSERT_TRUE(first.start()) << first.output();
  RunningService second(folder);
  ASSERT_TRUE(second.start()) << second.output();

  // The runners of both processes run after every session's end: sessions
  // come and go on both while the requests are made and carried out.
  std::atomic<bool> done{false};
  std::vector<std::thread> kickers;
  for (RunningService* service : {&first, &second}) {
    kickers.emplace_back([&done, service] {
      while (!done) {
        try {
          service->connect()->close();
        } catch (const std::exception&) {
          // A login refused while a backup holds the busy flag.
        }
      }
    });
  }
  std::vector<std::thread> requesters;
  std::vector<std::string> errors(kLibraries);
  for (int i = 1; i <= kLibraries; ++i) {
    requesters.emplace_back([&, i] {
      try {
        auto client = (i % 2 == 0 ? first : second).connect();
        client->call("ScheduleBackupRestore",
                     {Arg::integer(0), Arg::text("db" + std::to_string(i) + ".fdb"), Arg::text("")});
        client->close();
      } catch (const std::exception& e) {
        errors[static_cast<std::size_t>(i - 1)] = e.what();
      }
    });
  }
  for (std::thread& t : requesters) t.join();
  const std::string requestFile = (folder.path() / "ostrel_br.ini").string();
  auto allDone = [&] {
    const std::string requests = readFile(requestFile);
    for (int i = 1; i <= kLibraries; ++i)
      if (requests.find("[db" + std::to_string(i) + ".fdb]\r\nBackup=n\r\n") == std::string::npos) return false;
    return true;
  };
  const bool finished = eventually(allDone);
  done = true;
  for (std::thread& t : kickers) t.join();
  EXPECT_TRUE(first.stop()) << first.output();
  EXPECT_TRUE(second.stop()) << second.output();
  for (const std::string& error : errors) EXPECT_EQ(error, "");
  ASSERT_TRUE(finished) << readFile(requestFile) << first.output() << second.output();

  // One backup, and one row of it in the library's own log, per request.
  std::map<std::string, std::int64_t> runs;
  for (int i = 1; i <= kLibraries; ++i)
    for (const data::Row& row : queryDatabase(dbDir / ("db" + std::to_string(i) + ".fdb"),
                                            "SELECT TRIM(TABLE_NAME), COUNT(*) FROM LOG WHERE OPERATION = 'Backup' "
                                            "GROUP BY TABLE_NAME"))
      runs[data::valueToText(row[0])] += *db::toInt64(row[1]);
  for (int i = 1; i <= kLibraries; ++i) {
    const std::string name = "db" + std::to_string(i);
    EXPECT_EQ(runs[name + ".fdb"], 1) << name << first.output() << second.output();
    EXPECT_TRUE(std::filesystem::exists(folder.paths().backupDir / (name + "_" + today() + ".fdb"))) << name;
  }
}

// A server that starts while the other one backs up takes nothing of that
// backup for work left behind by an ended process: the busy flag, the
// backup mode and the half-written backup stay, and the backup completes.
TEST_P(TwoServersTest, AStartDuringTheOtherProcesssBackupLeavesItsWorkAlone) {
  executeOnDatabase(folder.libraryDb(),
                    "EXECUTE BLOCK AS DECLARE i INTEGER = 0; BEGIN WHILE (i < 40000) DO BEGIN "
                    "INSERT INTO LIBRARY (IDNO, TITLE, AUTHOR, SUBJECTS, KEYWORDS) VALUES (0, 'Title ' || :i, "
                    "LPAD('', 200, 'a'), LPAD('', 400, 's'), LPAD('', 400, 'k')); i = i + 1; END END");
  addMark(folder.libraryDb(), "before-mark");
  writeFile(folder.path() / "ostrel_br.ini", "[db.fdb]\r\nBackup=y\r\n");
  const std::filesystem::path busyFlag = folder.paths().dbDir / "backup.$$$";
  const std::filesystem::path workingLog = folder.paths().dataDbDir / "last_backup.log.part";

  RunningService first(folder);
  first.launch();  // the start-up runs the backup before it listens
  ASSERT_TRUE(eventually([&] {
    std::error_code ec;
    return std::filesystem::exists(busyFlag) && std::filesystem::file_size(workingLog, ec) > 0;
  })) << first.output();
  RunningService second(folder);
  ASSERT_TRUE(second.start()) << second.output();
  ASSERT_TRUE(first.waitUntilListening()) << first.output();
  EXPECT_TRUE(first.stop()) << first.output();
  EXPECT_TRUE(second.stop()) << second.output();

  EXPECT_EQ(readFile(folder.path() / "ostrel_br.ini"), "[db.fdb]\r\nBackup=n\r\n");
  const std::string log = readFile(folder.paths().dataDbDir / "last_backup.log");
  EXPECT_NE(log.find("closing file, committing, and finishing"), std::string::npos) << log;
  EXPECT_EQ(log.find("failed"), std::string::npos) << log << first.output() << second.output();
  EXPECT_EQ(marksOfBackup(folder.paths().backupDir / ("db_" + today() + ".fdb")), std::vector<std::string>{"before-mark"});
  EXPECT_EQ(backupState(folder.libraryDb()), 0);
}

// A start moves into the history only the session rows of processes that
// ended; those of a running process stay its own, and only it closes them
// when the monitor marks them.
TEST_P(TwoServersTest, AStartLeavesTheSessionsOfARunningProcessToIt) {
  const ScopedEnv ticks("OSTREL_HOUSEKEEPING_MS", "200");
  RunningService ended(folder);
  ASSERT_TRUE(ended.start()) << ended.output();
  std::vector<std::unique_ptr<rpc::Client>> endedClients;
  for (int i = 0; i < 2; ++i) endedClients.push_back(ended.connect());
  ASSERT_TRUE(ended.kill());

  RunningService first(folder);
  ASSERT_TRUE(first.start()) << first.output();
  std::vector<std::unique_ptr<rpc::Client>> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(first.connect());
  RunningService second(folder);
  ASSERT_TRUE(second.start()) << second.output();

  auto rowsOf = [&](const std::string& table, const std::string& sessionId) {
    return queryDatabase(folder.servlogDb(),
                         "SELECT " + std::string(table == "LOG" ? "NOTE" : "CANCEL") + " FROM " + table +
                             " WHERE SESSIONID = '" + sessionId + "'");
  };
  for (const auto& client : endedClients) {
    EXPECT_TRUE(rowsOf("SESSIONS", client->sessionName()).empty());
    EXPECT_EQ(rowsOf("LOG", client->sessionName()), (std::vector<data::Row>{{data::Value("server ended")}}));
  }
  for (const auto& client : clients) {
    EXPECT_EQ(rowsOf("SESSIONS", client->sessionName()).size(), 1u) << client->sessionName();
    EXPECT_TRUE(rowsOf("LOG", client->sessionName()).empty()) << client->sessionName();
    EXPECT_EQ(client->call("GetDataDirRoot", {}).result.asText(), folder.dir() + "data/");
  }

  // The monitor marks a session of the first process: the first closes it,
  // whichever process's housekeeping sees the mark first.
  const std::string cancelled = clients[0]->sessionName();
  executeOnDatabase(folder.servlogDb(), "UPDATE SESSIONS SET CANCEL = 'Y' WHERE SESSIONID = '" + cancelled + "'");
  EXPECT_TRUE(eventually([&] {
    try {
      clients[0]->call("GetDataDirRoot", {});
      return false;
    } catch (const std::exception&) {
      return true;
    }
  })) << "the marked session is still open";
  EXPECT_EQ(rowsOf("LOG", cancelled), (std::vector<data::Row>{{data::Value("cancelled")}}));

  // A session the client ends is logged as such.
  const std::string ended1 = clients[1]->sessionName();
  clients[1]->close();
  EXPECT_TRUE(eventually([&] { return rowsOf("LOG", ended1).size() == 1u; }));
  EXPECT_EQ(rowsOf("LOG", ended1), (std::vector<data::Row>{{data::Value("")}}));
  EXPECT_EQ(rowsOf("SESSIONS", clients[2]->sessionName()).size(), 1u);
  EXPECT_TRUE(first.stop()) << first.output();
  EXPECT_TRUE(second.stop()) << second.output();
}

// The embedded databases stay sound only while every process that attaches
// them shares the engine's lock files: a process with another lock folder,
// or on another machine, is refused while one runs, and starts once that
// one has ended (its entry, left by a kill, is known for an ended one).
TEST_P(TwoServersTest, AProcessThatCannotShareTheEnginesLockFilesIsRefusedWhileAnotherRuns) {
  TempDir otherLocks("ostrel-other-locks");
  // The program says why it cannot start, and ends.
  auto refused = [](RunningService& service) {
    service.launch();
    return eventually([&] { return service.output().find("could not be started") != std::string::npos; }) &&
           service.output().find("listening on port") == std::string::npos;
  };
  RunningService first(folder);
  ASSERT_TRUE(first.start()) << first.output();
  {
    const ScopedEnv elsewhere("FIREBIRD_LOCK", otherLocks.path().string());
    RunningService second(folder);
    EXPECT_TRUE(refused(second)) << second.output();
    EXPECT_NE(second.output().find("the engine lock folder"), std::string::npos) << second.output();
    EXPECT_NE(second.output().find(otherLocks.path().string()), std::string::npos) << second.output();
  }
  EXPECT_EQ(first.connect()->call("GetDataDirRoot", {}).result.asText(), folder.dir() + "data/");
  ASSERT_TRUE(first.kill());

  // A process of another machine, as its entry reads, holding its lock.
  const std::filesystem::path entry = folder.path() / "processes" / "0123456789abcdef.process";
  writeFile(entry, "Host=elsewhere\nBoot=0\nPid=4242\nLockFolder=/dev/shm/x\n");
  {
    const fs::ProcessLock held(entry.string(), fs::ProcessLock::Wait::Never);
    ASSERT_TRUE(held.held());
    RunningService second(folder);
    EXPECT_TRUE(refused(second)) << second.output();
    EXPECT_NE(second.output().find("runs on the machine \"elsewhere\""), std::string::npos) << second.output();
  }

  const ScopedEnv elsewhere("FIREBIRD_LOCK", otherLocks.path().string());
  RunningService second(folder);
  ASSERT_TRUE(second.start()) << second.output();
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_TRUE(second.stop()) << second.output();
}

INSTANTIATE_TEST_SUITE_P(DatabaseModes, TwoServersTest, kBothDatabaseModes, databaseModeName);

}  // namespace
}  // namespace ostrel::test
