// Datasets as forward-only cursors: rows read on demand inside a
// transaction that ends with the rows or with the dataset.

#include <gtest/gtest.h>

#include "platform/db/DataSetProvider.h"
#include "platform/db/DbError.h"
#include "platform/db/OpenCursorLimit.h"
#include "platform/db/SqlConnection.h"
#include "platform/db/SqlDataSet.h"
#include "tests/platform/db/DbFixture.h"

namespace ostrel::db::test {
namespace {

// N holds IDs 1..6000; reading the row with ID 5000 divides by zero.
constexpr const char* kFailsAtRow5000 = "SELECT ID, 1/(ID-5000) AS Q FROM N ORDER BY ID";

class CursorTest : public DbFixture {
 protected:
  void SetUp() override {
    DbFixture::SetUp();
    conn_ = connect();
    conn_->executeDirect("CREATE TABLE N (ID INTEGER NOT NULL PRIMARY KEY)");
    conn_->executeDirect(
        "EXECUTE BLOCK AS DECLARE I INTEGER = 1; BEGIN"
        " WHILE (I <= 6000) DO BEGIN INSERT INTO N VALUES (:I); I = I + 1; END END");
  }

  // Transactions the connection's attachment holds, not counting the one
  // this question runs in.
  std::int64_t openTransactions() {
    SqlDataSet q(conn_.get());
    q.setCommandText(
        "SELECT COUNT(*) FROM MON$TRANSACTIONS WHERE MON$ATTACHMENT_ID = CURRENT_CONNECTION");
    q.open();
    return std::get<std::int64_t>(q.rows().at(0).at(0)) - 1;
  }

  std::unique_ptr<SqlConnection> conn_;
};

TEST_F(CursorTest, ALateRowsErrorSurfacesWhenReadAndLeavesNoTransaction) {
  SqlDataSet ds(conn_.get());
  ds.setCommandText(kFailsAtRow5000);
  ds.open();  // reading every row here would fail
  EXPECT_EQ(openTransactions(), 1);

  std::vector<data::Row> rows;
  EXPECT_EQ(ds.fetchRows(rows, 3000), 3000u);
  EXPECT_EQ(rows.front()[0], data::Value(std::int32_t{1}));
  EXPECT_EQ(rows.back()[0], data::Value(std::int32_t{3000}));
  EXPECT_EQ(rows.back()[1], data::Value(std::int64_t{0}));
  EXPECT_TRUE(ds.active());
  try {
    ds.fetchRows(rows, 3000);
    FAIL() << "row 5000 was read";
  } catch (const DbError& e) {
    EXPECT_NE(std::string(e.what()).find("divide by zero"), std::string::npos) << e.what();
  }
  EXPECT_EQ(rows.size(), 3000u + 1999u);  // the rows before the failing one arrived
  EXPECT_FALSE(ds.active());
  EXPECT_TRUE(conn_->connected());
  EXPECT_EQ(openTransactions(), 0);

  // The same failure through rows(), and the connection goes on serving.
  ds.open();
  EXPECT_THROW(ds.rows(), DbError);
  EXPECT_FALSE(ds.active());
  EXPECT_EQ(openTransactions(), 0);
  ds.setCommandText("SELECT COUNT(*) FROM N");
  ds.open();
  EXPECT_EQ(ds.rows().at(0).at(0), data::Value(std::int64_t{6000}));
}

TEST_F(CursorTest, TheTransactionEndsWhenTheRowsAreReadThroughOrTheDataSetCloses) {
  SqlDataSet ds(conn_.get());
  ds.setCommandText("SELECT ID FROM N ORDER BY ID");
  ds.open();
  std::vector<data::Row> head;
  ASSERT_EQ(ds.fetchRows(head, 10), 10u);
  EXPECT_FALSE(ds.cursorAtEnd());
  EXPECT_EQ(openTransactions(), 1);
  // rows() reads the rest: those not handed out yet, then the dataset
  // stays open at its end with its transaction committed.
  EXPECT_EQ(ds.recordCount(), 5990u);
  EXPECT_EQ(ds.rows().front()[0], data::Value(std::int32_t{11}));
  EXPECT_TRUE(ds.cursorAtEnd());
  EXPECT_TRUE(ds.active());
  EXPECT_EQ(openTransactions(), 0);

  ds.close();
  ds.open();
  EXPECT_EQ(openTransactions(), 1);
  ds.close();  // part-read: closing ends the transaction
  EXPECT_EQ(openTransactions(), 0);

  // Closing the connection closes open cursors before it detaches.
  SqlDataSet other(conn_.get());
  other.setCommandText("SELECT ID FROM N");
  ds.open();
  other.open();
  conn_->close();
  EXPECT_FALSE(conn_->connected());
  EXPECT_FALSE(ds.active());
  EXPECT_FALSE(other.active());
  ds.open();
  EXPECT_EQ(ds.recordCount(), 6000u);
  EXPECT_EQ(openTransactions(), 0);
}

TEST_F(CursorTest, ANonKeptConnectionClosesOnlyWithItsLastDataSet) {
  conn_->setKeepConnection(false);
  SqlDataSet ds(conn_.get());
  ds.setCommandText("SELECT ID FROM N");
  ds.open();
  // Read through: still open, so the connection stays.
  EXPECT_EQ(ds.recordCount(), 6000u);
  EXPECT_TRUE(conn_->connected());
  // A failed read closes the dataset and with it the connection.
  ds.setCommandText(kFailsAtRow5000);
  ds.open();
  EXPECT_THROW(ds.rows(), DbError);
  EXPECT_FALSE(conn_->connected());
}

// Datasets given a limit hold at most that many cursors open: past it an
// open fails with a clear error and runs nothing, and every way a cursor
// ends gives its place back.
TEST_F(CursorTest, OpenCursorsOfALimitAreBoundedAndEveryEndGivesItsPlaceBack) {
  OpenCursorLimit limit(3);
  auto openOne = [&](const std::string& sql = "SELECT ID FROM N") {
    auto ds = std::make_unique<SqlDataSet>(conn_.get());
    ds->setCursorLimit(&limit);
    ds->setCommandText(sql);
    ds->open();
    return ds;
  };
  std::vector<std::unique_ptr<SqlDataSet>> open;
  for (int i = 0; i < 3; ++i) open.push_back(openOne());
  EXPECT_EQ(limit.inUse(), 3u);
  try {
    openOne("UPDATE N SET ID = -ID");
    FAIL() << "a cursor opened past the limit";
  } catch (const DbError& e) {
    EXPECT_NE(std::string(e.what()).find("too many open queries (3 at most)"), std::string::npos) << e.what();
  }
  EXPECT_EQ(scalar("SELECT MIN(ID) FROM N"), data::Value(std::int32_t{1}));  // the refused statement did not run
  SqlDataSet unbounded(conn_.get());  // a dataset without the limit is not held to it
  unbounded.setCommandText("SELECT ID FROM N");
  unbounded.open();
  EXPECT_EQ(limit.inUse(), 3u);
  unbounded.close();

  // Read through, closed, destroyed, a statement without rows or one that
  // fails to prepare: each gives its place back.
  EXPECT_EQ(open[0]->rows().size(), 6000u);
  EXPECT_EQ(limit.inUse(), 2u);
  open[1]->close();
  EXPECT_EQ(limit.inUse(), 1u);
  EXPECT_THROW(openOne("UPDATE N SET ID = ID WHERE ID = 1"), DbError);  // runs, but returns no rows
  EXPECT_THROW(openOne("SELECT NO_SUCH_COLUMN FROM N"), DbError);
  EXPECT_EQ(limit.inUse(), 1u);
  open.clear();
  EXPECT_EQ(limit.inUse(), 0u);
  EXPECT_EQ(openTransactions(), 0);
}

// The refusal of one more place in `limit`: its text, or "" when the
// place was given.
std::string refusalOf(OpenCursorLimit& limit) {
  try {
    limit.acquire();
  } catch (const DbError& e) {
    return e.what();
  }
  return {};
}

// A share of a wider limit: a place is taken in both or in neither, and a
// refusal names the limit that is full.
TEST(OpenCursorLimitTest, AShareTakesItsPlacesInTheWiderLimitToo) {
  OpenCursorLimit server(3);
  OpenCursorLimit first(2, "This address", &server), second(2, "This address", &server);
  first.acquire();
  first.acquire();
  const std::string shareFull = refusalOf(first);
  ASSERT_NE(shareFull.find("This address holds too many open queries (2 at most)"), std::string::npos)
      << "a share took more than its places: " << shareFull;
  EXPECT_EQ(server.inUse(), 2u);
  second.acquire();
  const std::string serverFull = refusalOf(second);
  ASSERT_NE(serverFull.find("The server holds too many open queries (3 at most)"), std::string::npos)
      << "a share took a place the wider limit does not have: " << serverFull;
  EXPECT_EQ(second.inUse(), 1u);  // the refused place is not kept
  first.release();
  second.acquire();
  EXPECT_EQ(server.inUse(), 3u);
  first.release();
  second.release();
  second.release();
  EXPECT_EQ(server.inUse(), 0u);
}

}  // namespace
}  // namespace ostrel::db::test
