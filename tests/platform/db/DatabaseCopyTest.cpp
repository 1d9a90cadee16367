// The consistent database copy: a backup and restore through the service
// manager, taken while other attachments keep writing to the source.

#include <atomic>
#include <cerrno>
#include <thread>

#include "platform/db/DatabaseCopy.h"
#include "platform/db/DbError.h"
#include "tests/platform/db/DbFixture.h"
#include "tests/support/ChildProcess.h"

namespace ostrel::db::test {
namespace {

namespace fs = std::filesystem;

class DatabaseCopyTest : public DbFixture {
 protected:
  void SetUp() override {
    DbFixture::SetUp();
    auto c = connect();
    c->executeDirect("CREATE TABLE ORDERS (ID INTEGER NOT NULL PRIMARY KEY, NOTE VARCHAR(2000))");
    c->executeDirect("CREATE TABLE ORDER_LINES (ORDER_ID INTEGER NOT NULL, NOTE VARCHAR(2000))");
    c->executeDirect("INSERT INTO ORDERS VALUES (0, 'first')");
    c->executeDirect("INSERT INTO ORDER_LINES VALUES (0, 'first')");
    c->close();
  }

  std::string target(const std::string& name) const { return (dir().path() / name).string(); }

  static std::int64_t count(SqlConnection& c, const std::string& table) {
    SqlDataSet q(&c);
    q.setCommandText("SELECT COUNT(*) FROM " + table);
    q.open();
    return std::get<std::int64_t>(q.rows().at(0).at(0));
  }
};

TEST_F(DatabaseCopyTest, CopiesUnderConcurrentWritesAreSoundAndConsistent) {
  // Writers keep changing the source: each transaction adds an order and
  // its line together and rewrites older notes, so pages split, grow and
  // are rewritten while the copies are taken.
  std::atomic<bool> stop{false};
  std::atomic<int> nextId{1};
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([&] {
      SqlConnection c("writer");
      c.setParams(params());
      while (!stop) {
        const int id = nextId++;
        const std::string note(200 + id % 1500, static_cast<char>('a' + id % 26));
        try {
          c.executeDirect("EXECUTE BLOCK AS BEGIN INSERT INTO ORDERS VALUES (" + std::to_string(id) + ", '" + note +
                        "'); INSERT INTO ORDER_LINES VALUES (" + std::to_string(id) + ", '" + note +
                        "'); UPDATE ORDERS SET NOTE = '" + note + "' WHERE ID = " + std::to_string(id / 2) +
                        "; END");
        } catch (const DbError&) {
          // Two writers rewrote the same note: the loser's transaction is
          // undone whole, which is all the test needs.
        }
      }
    });
  }
  while (nextId < 200) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  constexpr int kCopies = 8;
  for (int i = 0; i < kCopies; ++i) {
    const CopyResult result = copyDatabase({}, dbPath(), target("copy" + std::to_string(i) + ".fdb"));
    ASSERT_TRUE(result.ok()) << result.message;
  }
  stop = true;
  for (auto& w : writers) w.join();

  for (int i = 0; i < kCopies; ++i) {
    const std::string copy = target("copy" + std::to_string(i) + ".fdb");
    SCOPED_TRACE(copy);
    const auto check = ostrel::test::runChild({"gfix", "-v", "-full", "-user", "SYSDBA", copy});
    EXPECT_EQ(check.exitCode, 0) << check.output;
    EXPECT_EQ(check.output, "");  // gfix reports nothing for a sound database
    SqlConnection c("copy");
    c.setParams(ParamList{{"Database", copy}, {"User_Name", "SYSDBA"}});
    const std::int64_t orders = count(c, "ORDERS");
    EXPECT_GT(orders, 1);
    EXPECT_EQ(orders, count(c, "ORDER_LINES"));  // one snapshot: every order with its line
  }
  // Nothing but the copies is left beside them.
  for (const auto& entry : fs::directory_iterator(dir().path()))
    EXPECT_EQ(entry.path().extension(), ".fdb") << entry.path();
}

TEST_F(DatabaseCopyTest, RefusesWhatItMustNotDo) {
  const std::string existing = target("existing.fdb");
  ostrel::test::writeFile(existing, "keep me");
  struct Case {
    std::string source, target;
    int error;
  } cases[] = {
      {dbPath(), existing, EEXIST},
      {target("missing.fdb"), target("new.fdb"), ENOENT},
      {"relative.fdb", target("new.fdb"), EINVAL},
      {dbPath(), "relative.fdb", EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source + " -> " + c.target);
    EXPECT_EQ(copyDatabase({}, c.source, c.target).error, c.error);
  }
  EXPECT_EQ(ostrel::test::readFile(existing), "keep me");
  EXPECT_FALSE(fs::exists(target("new.fdb")));
}

TEST_F(DatabaseCopyTest, AFailedRestoreLeavesNothingBehind) {
  // A source that is no database: the backup fails.
  const std::string bogus = target("bogus.fdb");
  ostrel::test::writeFile(bogus, std::string(8192, 'x'));
  const CopyResult result = copyDatabase({}, bogus, target("new.fdb"));
  EXPECT_EQ(result.error, EIO);
  EXPECT_FALSE(result.message.empty());
  for (const auto& entry : fs::directory_iterator(dir().path()))
    EXPECT_TRUE(entry.path().filename() == "test.fdb" || entry.path().filename() == "bogus.fdb") << entry.path();
}

TEST_F(DatabaseCopyTest, CopiesToAndFromNamesBeyondAscii) {
  const std::string copy = target("B\xC3\xBC" "cher \xCE\xA9.fdb");
  const CopyResult there = copyDatabase({}, dbPath(), copy);
  ASSERT_TRUE(there.ok()) << there.message;
  ASSERT_TRUE(fs::exists(copy));
  const std::string back = target("copy of B\xC3\xBC" "cher.fdb");
  const CopyResult again = copyDatabase({}, copy, back);
  ASSERT_TRUE(again.ok()) << again.message;
  SqlConnection c("copy");
  ParamList p = params();
  p.set("Database", back);
  c.setParams(p);
  c.open();
  EXPECT_EQ(count(c, "ORDERS"), 1);
}

}  // namespace
}  // namespace ostrel::db::test
