// Two real `ostrel` processes serving one program folder, as several
// application servers share one library: sessions of both move new items
// into the catalogue at the same time. Every copy must get a barcode of its
// own and every title one item, whichever process moved it.

#include <gtest/gtest.h>

#include <thread>

#include "platform/db/ValueConversion.h"
#include "tests/faults/RunningService.h"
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
  const std::vector<db::Row> ids = queryDatabase(folder.libraryDb(), "SELECT ID FROM LIBRARY_NEW ORDER BY ID");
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
            (std::vector<db::Row>{{db::Value(titles), db::Value(titles)}}));
  EXPECT_EQ(queryDatabase(folder.libraryDb(), "SELECT COUNT(*), COUNT(DISTINCT BARCODE), COUNT(BARCODE) FROM LIB_COPIES"),
            (std::vector<db::Row>{{db::Value(std::int64_t{kRows}), db::Value(std::int64_t{kRows}),
                                   db::Value(std::int64_t{kRows})}}));
  // One copy of each step kept the row's barcode, the others got new ones.
  EXPECT_EQ(queryDatabase(folder.libraryDb(), "SELECT COUNT(*) FROM LIB_COPIES WHERE BARCODE STARTING WITH 'BC-'"),
            (std::vector<db::Row>{{db::Value(titles)}}));
}

INSTANTIATE_TEST_SUITE_P(DatabaseModes, TwoServersTest, kBothDatabaseModes, databaseModeName);

}  // namespace
}  // namespace ostrel::test
