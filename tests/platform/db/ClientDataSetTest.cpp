/*
 * Tests a cached client dataset that gets its rows from a SqlDataSet through a DataSetProvider.
 * The client moves over the rows it holds in memory, keeps posted edits, appends and deletes in a
 * change log, and writes them back with applyUpdates under an error limit. The fixture builds
 * COPIES with three rows of IDNO 5 and a trigger that turns an ID of 0 into a generated one. It
 * wires connection, SqlDataSet, provider and client in that order and opens the client only after
 * the query text is set. Each test then checks the table through the fixture's query and scalar
 * helpers.
 */
#include <gtest/gtest.h>

#include "platform/db/ClientDataSet.h"
#include "platform/db/DataSetProvider.h"
#include "platform/db/DbError.h"
#include "platform/db/SqlDataSet.h"
#include "tests/platform/db/DbFixture.h"

namespace ostrel::db::test {
namespace {

class ClientDataSetTest : public DbFixture {
 protected:
  void SetUp() override {
    DbFixture::SetUp();
    conn_ = connect();
    conn_->executeDirect(
        "CREATE TABLE COPIES (ID INTEGER NOT NULL PRIMARY KEY, IDNO INTEGER, BARCODE VARCHAR(20),"
        " PRICE NUMERIC(9,2))");
    conn_->executeDirect("CREATE GENERATOR GEN_COPIES");
    // An inserted ID of 0 becomes GEN_ID + 100, so the first appended row gets 1 + 100 = 101, as
    // AppendDeleteAndCancel expects.
    conn_->executeDirect(
        "CREATE TRIGGER COPIES_BI FOR COPIES BEFORE INSERT AS BEGIN"
        " IF (NEW.ID = 0) THEN NEW.ID = GEN_ID(GEN_COPIES, 1) + 100; END");
    // Rows get IDs 1 to 3 and price 1.5; row 2's barcode is an empty string rather than null, and
    // the others are B1 and B3.
    for (int i = 1; i <= 3; ++i)
      conn_->execute("INSERT INTO COPIES VALUES (?, 5, ?, 1.5)", {std::int32_t{i}, std::string(i == 2 ? "" : "B" + std::to_string(i))});
    ds_.setConnection(conn_.get());
    ds_.setCommandText("SELECT * FROM COPIES WHERE IDNO = 5 ORDER BY ID");
    // Only the client is opened; ds_ is left closed, and the provider fills the client from ds_.
    cds_.open();
  }

  std::unique_ptr<SqlConnection> conn_;
  SqlDataSet ds_;
  // The provider takes ds_'s address and the client takes the provider's, so these members must
  // stay declared after what they point to.
  DataSetProvider provider_{&ds_, "DataSetProviderLocal"};
  ClientDataSet cds_{&provider_};
};

TEST_F(ClientDataSetTest, NavigationAndFieldAccess) {
  EXPECT_EQ(cds_.recordCount(), 3);
  // recNo counts from 1, and an opened, non-empty client stands on its first row.
  EXPECT_EQ(cds_.recNo(), 1);
  EXPECT_FALSE(cds_.eof());
  std::vector<std::string> barcodes;
  // The field is named in lower case here, and the lookup still finds BARCODE; the loop leaves the
  // client past the last row with recNo still 3.
  for (cds_.first(); !cds_.eof(); cds_.next()) barcodes.push_back(cds_.fieldByName("barcode").asText());
  EXPECT_EQ(barcodes, (std::vector<std::string>{"B1", "", "B3"}));
  EXPECT_EQ(cds_.recNo(), 3);
  // Numeric{150, -2} is 150 × 10^-2, the 1.5 each fixture row was given.
  EXPECT_EQ(cds_.fieldByName("PRICE").value, data::Value(data::Numeric{150, -2}));
  // An unknown name throws from fieldByName, while fieldIndex reports it as -1.
  EXPECT_THROW(cds_.fieldByName("NO_SUCH"), DbError);
  EXPECT_EQ(cds_.fieldIndex("NO_SUCH"), -1);
  EXPECT_THROW(cds_.setFieldValue("BARCODE", std::string("x")), DbError);  // not editing

  cds_.close();
  EXPECT_FALSE(cds_.active());
  // ds_ is closed as well before the table is emptied, so the next open of the client reads zero
  // rows.
  ds_.close();
  conn_->executeDirect("DELETE FROM COPIES");
  cds_.open();
  EXPECT_EQ(cds_.recordCount(), 0);
  EXPECT_TRUE(cds_.eof());
  EXPECT_EQ(cds_.recNo(), 0);
  // An empty client still has its fields, and they read as null.
  EXPECT_TRUE(cds_.fieldByName("ID").isNull());
}

TEST_F(ClientDataSetTest, EditPostAndApplyWritesTheRowBack) {
  cds_.next();  // the copy without a barcode
  cds_.edit();
  cds_.setFieldValue("BARCODE", std::string("NEW2"));
  // The text "2.75" is converted to the NUMERIC(9,2) column and later reads back as {275, -2}.
  cds_.setFieldValue("PRICE", std::string("2.75"));
  EXPECT_THROW(cds_.setFieldValue("IDNO", std::string("five")), DbError);
  cds_.post();
  // Two fields were changed in one posted edit, which counts as a single change.
  EXPECT_EQ(cds_.changeCount(), 1);
  EXPECT_EQ(cds_.fieldByName("BARCODE").asText(), "NEW2");

  // A maxErrors of 0 allows no failed row; a clean apply also empties the change log.
  const data::ApplyResult r = cds_.applyUpdates(0);
  EXPECT_EQ(r.errorCount, 0);
  EXPECT_EQ(cds_.changeCount(), 0);
  const auto rows = query("SELECT BARCODE, PRICE FROM COPIES WHERE ID = 2");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (data::Row{std::string("NEW2"), data::Numeric{275, -2}}));
  // Other rows untouched.
  EXPECT_EQ(std::get<std::string>(scalar("SELECT BARCODE FROM COPIES WHERE ID = 3")), "B3");
}

TEST_F(ClientDataSetTest, AppendDeleteAndCancel) {
  cds_.append();
  cds_.setFieldValue("ID", std::int32_t{0});  // the trigger assigns the id
  cds_.setFieldValue("IDNO", std::int32_t{5});
  cds_.setFieldValue("BARCODE", std::string("APPENDED"));
  cds_.post();
  EXPECT_EQ(cds_.recordCount(), 4);

  cds_.first();
  // The delete leaves the client on the next row, ID 2.
  cds_.deleteRecord();  // ID 1
  EXPECT_EQ(cds_.recordCount(), 3);
  EXPECT_EQ(cds_.fieldByName("ID").value, data::Value(std::int32_t{2}));

  cds_.edit();
  cds_.setFieldValue("BARCODE", std::string("discarded"));
  // cancel drops the unposted edit, so only the append and the delete stay logged.
  cds_.cancel();
  EXPECT_EQ(cds_.fieldByName("BARCODE").asText(), "");
  EXPECT_EQ(cds_.changeCount(), 2);

  const data::ApplyResult r = cds_.applyUpdates(-1);
  EXPECT_EQ(r.errorCount, 0) << (r.errors.empty() ? "" : r.errors[0]);
  const auto rows = query("SELECT ID, BARCODE FROM COPIES ORDER BY ID");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0][0], data::Value(std::int32_t{2}));
  // ID 1 is gone and the appended row holds the generated ID 101, so the three rows are 2, 3 and
  // 101.
  EXPECT_EQ(rows[2], (data::Row{std::int32_t{101}, std::string("APPENDED")}));
}

TEST_F(ClientDataSetTest, FailedRowsStayInTheChangeLog) {
  cds_.edit();
  // The client starts on ID 1, and changing its key to 3 makes the written update fail; the edit
  // of ID 2 that follows is valid.
  cds_.setFieldValue("ID", std::int32_t{3});  // collides with another row's key
  cds_.next();                                // moving on posts the edit
  cds_.edit();
  cds_.setFieldValue("BARCODE", std::string("FINE"));
  cds_.post();

  // With no errors allowed, the failure rolls back the good row as well, and both changes stay
  // logged for a retry.
  data::ApplyResult r = cds_.applyUpdates(0);  // one error is too many: nothing written
  EXPECT_EQ(r.errorCount, 1);
  EXPECT_FALSE(r.committed);
  EXPECT_EQ(cds_.changeCount(), 2);
  EXPECT_EQ(std::get<std::string>(scalar("SELECT BARCODE FROM COPIES WHERE ID = 2")), "");

  // One error is within the limit, so ID 2 is committed and only the failed key change stays in
  // the log.
  r = cds_.applyUpdates(1);  // within the limit: the good row is written
  EXPECT_EQ(r.errorCount, 1);
  EXPECT_TRUE(r.committed);
  EXPECT_EQ(cds_.changeCount(), 1);
  EXPECT_EQ(std::get<std::string>(scalar("SELECT BARCODE FROM COPIES WHERE ID = 2")), "FINE");
}

}  // namespace
}  // namespace ostrel::db::test
