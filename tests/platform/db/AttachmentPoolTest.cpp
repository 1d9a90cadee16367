#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/db/SqlConnection.h"
#include "platform/db/SqlDataSet.h"
#include "platform/db/SqlTransaction.h"
#include "tests/platform/db/DbFixture.h"

namespace ostrel::db::test {
namespace {

using AttachmentPoolTest = DbFixture;

// The Firebird attachment the connection's next statement runs on.
std::string attachmentId(SqlConnection& conn) {
  SqlDataSet ds(&conn);
  ds.setCommandText("SELECT CURRENT_CONNECTION FROM RDB$DATABASE");
  ds.open();
  const std::string id = valueToText(ds.rows().at(0)[0]);
  ds.close();
  return id;
}

// Attachments to the database other than the one `observer` runs on.
std::string otherAttachments(SqlConnection& observer) {
  SqlDataSet ds(&observer);
  ds.setCommandText("SELECT COUNT(*) FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID <> CURRENT_CONNECTION");
  ds.open();
  const std::string n = valueToText(ds.rows().at(0)[0]);
  ds.close();
  return n;
}

TEST_F(AttachmentPoolTest, ConnectionsShareIdleAttachmentsButKeepThemForCursorsAndTransactions) {
  SqlConnection a, b;
  a.setParams(params());
  b.setParams(params());

  const std::string first = attachmentId(a);
  EXPECT_TRUE(a.connected());
  EXPECT_FALSE(a.holdsAttachment());
  EXPECT_EQ(attachmentId(b), first);  // b took the one a gave back

  // An open cursor holds its attachment between reads.
  SqlDataSet rows(&a);
  rows.setCommandText("SELECT RDB$RELATION_ID FROM RDB$RELATIONS");
  rows.open();
  std::vector<Row> some;
  ASSERT_EQ(rows.fetchRows(some, 1), 1u);
  EXPECT_TRUE(a.holdsAttachment());
  const std::string other = attachmentId(b);
  EXPECT_NE(other, first);
  std::vector<Row> rest;
  rows.fetchRows(rest, 100000);
  EXPECT_FALSE(a.holdsAttachment());  // read through: given back, still open
  EXPECT_TRUE(rows.active());

  // So does a transaction, for all of its statements.
  {
    SqlTransaction tra(a);
    const std::string inside = valueToText(tra.run("SELECT CURRENT_CONNECTION FROM RDB$DATABASE").rows.at(0)[0]);
    tra.run("SELECT 1 FROM RDB$DATABASE");
    EXPECT_TRUE(a.holdsAttachment());
    EXPECT_NE(attachmentId(b), inside);
    EXPECT_EQ(valueToText(tra.run("SELECT CURRENT_CONNECTION FROM RDB$DATABASE").rows.at(0)[0]), inside);
    tra.commit();
  }
  EXPECT_FALSE(a.holdsAttachment());
}

TEST_F(AttachmentPoolTest, TheLastCloseOnADatabaseDetachesItsIdleAttachments) {
  // A connection with other parameters: it does not share the pool's.
  SqlConnection observer;
  observer.setParams(params("NONE"));

  SqlConnection a, b;
  a.setParams(params());
  b.setParams(params());
  SqlDataSet held(&a);
  held.setCommandText("SELECT RDB$RELATION_ID FROM RDB$RELATIONS");
  held.open();  // a keeps its attachment while b runs
  attachmentId(b);
  held.close();
  EXPECT_EQ(otherAttachments(observer), "2");  // both idle, kept for reuse

  a.close();
  EXPECT_EQ(otherAttachments(observer), "2");  // b is still open on them
  b.close();
  EXPECT_EQ(otherAttachments(observer), "0");

  // Opened again, a connection attaches anew.
  EXPECT_FALSE(attachmentId(a).empty());
  EXPECT_EQ(otherAttachments(observer), "1");
}

}  // namespace
}  // namespace ostrel::db::test
