// The session log writer: units from many threads share commits, a failing
// unit fails alone, and a changed connection file is followed.

#include "server/container/SessionLogWriter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/DbCheck.h"
#include "tests/support/ProgramFolder.h"
#include "tests/support/TempDir.h"

namespace ostrel::container {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

class SessionLogWriterTest : public ::testing::Test {
 protected:
  // The connection reads its database from `databaseFile` at every connect.
  SessionLogWriterTest() {
    test::writeFile(databaseFile, folder.servlogDb().string());
    connection.setBeforeConnect([this](db::SqlConnection& c) {
      c.setParam("Database", test::readFile(databaseFile));
      c.setParam("User_Name", "SYSDBA");
    });
  }

  static SessionLogWriter::Unit insert(const std::string& sessionId) {
    return {{"INSERT INTO SESSIONS (SESSIONID, USERID) VALUES (?, 'u')", {sessionId}}};
  }
  std::int64_t rows(const stdfs::path& database) const {
    return std::get<std::int64_t>(test::queryDatabase(database, "SELECT COUNT(*) FROM SESSIONS").at(0).at(0));
  }

  test::ProgramFolder folder;
  test::TempDir scratch;
  const stdfs::path databaseFile = scratch.path() / "database.txt";
  db::SqlConnection connection{"servlog.fdb"};
};

TEST_F(SessionLogWriterTest, UnitsWaitingTogetherShareACommitAndAFailingOneFailsAlone) {
  // Each batch of the writer waits at its start until the test opens the
  // gate, so units handed in meanwhile go in together.
  std::mutex mutex;
  std::condition_variable opened;
  bool open = false;
  SessionLogWriter writer(connection, [&] {
    std::unique_lock lock(mutex);
    opened.wait(lock, [&] { return open; });
    return databaseFile.string();
  });
  const auto setGate = [&](bool value) {
    {
      std::lock_guard lock(mutex);
      open = value;
    }
    opened.notify_all();
  };
  // `count` callers at once, unit `failing` (or none) spoilt; the gate
  // opens once all of them have had time to hand their units in.
  const auto writeTogether = [&](int count, int failing, const std::string& prefix) {
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
      threads.emplace_back([&, i] {
        try {
          writer.write(i == failing ? SessionLogWriter::Unit{{"INSERT INTO NO_SUCH_TABLE VALUES (1)", {}}}
                                    : insert(prefix + std::to_string(i)));
        } catch (const std::exception&) {
          ++failed;
        }
      });
    }
    std::this_thread::sleep_for(300ms);
    setGate(true);
    for (auto& t : threads) t.join();
    setGate(false);
    return failed.load();
  };

  constexpr int kWriters = 12;
  EXPECT_EQ(writeTogether(kWriters, -1, "a"), 0);
  EXPECT_EQ(rows(folder.servlogDb()), kWriters);
  EXPECT_EQ(writer.units(), static_cast<std::uint64_t>(kWriters));
  EXPECT_LE(writer.commits(), 3u);  // the first caller's batch, then the others' together

  EXPECT_EQ(writeTogether(kWriters, 5, "b"), 1);
  EXPECT_EQ(rows(folder.servlogDb()), 2 * kWriters - 1);
}

TEST_F(SessionLogWriterTest, AChangedConnectionFileIsFollowed) {
  const stdfs::path other = scratch.path() / "other.fdb";
  stdfs::copy_file(folder.servlogDb(), other);
  SessionLogWriter writer(connection, [&] { return databaseFile.string(); });
  writer.write(insert("first"));
  test::writeFile(databaseFile, other.string());
  writer.write(insert("second"));
  EXPECT_EQ(rows(folder.servlogDb()), 1);
  EXPECT_EQ(rows(other), 1);
}

}  // namespace
}  // namespace ostrel::container
