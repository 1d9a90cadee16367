#include <gtest/gtest.h>
#include <ibase.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/db/AttachmentPool.h"
#include "platform/db/FirebirdClient.h"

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
  const std::string id = data::valueToText(ds.rows().at(0)[0]);
  ds.close();
  return id;
}

// Attachments to the database other than the one `observer` runs on.
std::string otherAttachments(SqlConnection& observer) {
  SqlDataSet ds(&observer);
  ds.setCommandText("SELECT COUNT(*) FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID <> CURRENT_CONNECTION");
  ds.open();
  const std::string n = data::valueToText(ds.rows().at(0)[0]);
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
  std::vector<data::Row> some;
  ASSERT_EQ(rows.fetchRows(some, 1), 1u);
  EXPECT_TRUE(a.holdsAttachment());
  const std::string other = attachmentId(b);
  EXPECT_NE(other, first);
  std::vector<data::Row> rest;
  rows.fetchRows(rest, 100000);
  EXPECT_FALSE(a.holdsAttachment());  // read through: given back, still open
  EXPECT_TRUE(rows.active());

  // So does a transaction, for all of its statements.
  {
    SqlTransaction tra(a);
    const std::string inside = data::valueToText(tra.run("SELECT CURRENT_CONNECTION FROM RDB$DATABASE").rows.at(0)[0]);
    tra.run("SELECT 1 FROM RDB$DATABASE");
    EXPECT_TRUE(a.holdsAttachment());
    EXPECT_NE(attachmentId(b), inside);
    EXPECT_EQ(data::valueToText(tra.run("SELECT CURRENT_CONNECTION FROM RDB$DATABASE").rows.at(0)[0]), inside);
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

// A hold on a prefix of the database name keeps the idle attachments past
// the last close, for the next connection with the same parameters; they
// go when the last hold ends, or at once when the file must be free.
TEST_F(AttachmentPoolTest, AHeldDatabaseKeepsItsIdleAttachmentsUntilTheHoldEndsOrTheFileMustBeFree) {
  SqlConnection observer;
  observer.setParams(params("NONE"));
  AttachmentPool& pool = AttachmentPool::instance();
  auto closedAfterOneStatement = [&] {
    SqlConnection c;
    c.setParams(params());
    const std::string id = attachmentId(c);
    c.close();
    return id;
  };

  pool.hold("no-such-folder/");  // another prefix holds nothing here
  closedAfterOneStatement();
  EXPECT_EQ(otherAttachments(observer), "0");

  const std::string prefix = dbPath().substr(0, dbPath().size() - 4);
  pool.hold(prefix);
  pool.hold(prefix);
  const std::string first = closedAfterOneStatement();
  EXPECT_EQ(otherAttachments(observer), "1");
  EXPECT_EQ(closedAfterOneStatement(), first);  // reused, not attached anew
  pool.releaseHold(prefix);
  EXPECT_EQ(otherAttachments(observer), "1");  // one hold is left

  closedAfterOneStatement();
  pool.detachIdleOf(dbPath() + ".other");  // another file keeps them
  pool.detachIdleOf("localhost:" + dbPath());  // so does another host's file
  EXPECT_EQ(otherAttachments(observer), "1");
  pool.detachIdleOf(dbPath());
  EXPECT_EQ(otherAttachments(observer), "0");

  closedAfterOneStatement();
  pool.detachIdleUnder(prefix);
  EXPECT_EQ(otherAttachments(observer), "0");

  EXPECT_NE(closedAfterOneStatement(), first);
  pool.releaseHold(prefix);
  EXPECT_EQ(otherAttachments(observer), "0");
  pool.releaseHold("no-such-folder/");
}

// A hold for a period keeps what it holds until the period is over; then
// the next sweep detaches it, unless another hold keeps it.
TEST_F(AttachmentPoolTest, AHoldForAPeriodEndsByItself) {
  SqlConnection observer;
  observer.setParams(params("NONE"));
  AttachmentPool& pool = AttachmentPool::instance();
  auto closedAfterOneStatement = [&] {
    SqlConnection c;
    c.setParams(params());
    const std::string id = attachmentId(c);
    c.close();
    return id;
  };

  const std::string prefix = dbPath().substr(0, dbPath().size() - 4);
  pool.holdFor(prefix, std::chrono::seconds(2));
  const std::string first = closedAfterOneStatement();
  EXPECT_EQ(closedAfterOneStatement(), first);
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  pool.endExpiredHolds();
  EXPECT_EQ(otherAttachments(observer), "0");

  // (This test's database is its own: the hour's hold ends with it.)
  pool.holdFor(dbPath(), std::chrono::hours(1));
  const std::string kept = closedAfterOneStatement();
  pool.holdFor(dbPath(), std::chrono::milliseconds(1));  // the later end stands
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  pool.endExpiredHolds();
  EXPECT_EQ(closedAfterOneStatement(), kept);
  EXPECT_EQ(otherAttachments(observer), "1");
  pool.detachIdleOf(dbPath());
  EXPECT_EQ(otherAttachments(observer), "0");
}

// Asks this process's engine to shut `database` down for new attachments,
// waiting `seconds` for the others to end; with an attachment left open it
// gives up after that time and the database is online again.
void tryShutdown(const std::string& database, int seconds) {
  fb::Status status;
  auto* st = status.get();
  fb::translate([&] {
    fb::Ref<Firebird::IXpbBuilder> attach(fb::util()->getXpbBuilder(st, Firebird::IXpbBuilder::SPB_ATTACH, nullptr, 0));
    attach->insertString(st, isc_spb_user_name, "SYSDBA");
    fb::Ref<Firebird::IService> service(fb::provider()->attachServiceManager(
        st, "service_mgr", attach->getBufferLength(st), attach->getBuffer(st)));
    fb::Ref<Firebird::IXpbBuilder> start(fb::util()->getXpbBuilder(st, Firebird::IXpbBuilder::SPB_START, nullptr, 0));
    start->insertTag(st, isc_action_svc_properties);
    start->insertString(st, isc_spb_dbname, database.c_str());
    { const unsigned char mode = isc_spb_prp_sm_multi; start->insertBytes(st, isc_spb_prp_shutdown_mode, &mode, 1); }
    start->insertInt(st, isc_spb_prp_attachments_shutdown, seconds);
    service->start(st, start->getBufferLength(st), start->getBuffer(st));
    const unsigned char items[] = {isc_info_svc_line};
    unsigned char reply[1024];
    for (;;) {
      service->query(st, 0, nullptr, sizeof items, items, sizeof reply, reply);
      if (reply[0] != isc_info_svc_line || isc_vax_integer(reinterpret_cast<const char*>(reply + 1), 2) == 0) break;
    }
  });
}

// The engine's own answer to an attach right now: its GDS code, 0 when the
// attach succeeded.
std::intptr_t plainAttach(const std::string& database) {
  const std::vector<unsigned char> dpb{isc_dpb_version1, isc_dpb_user_name, 6, 'S', 'Y', 'S', 'D', 'B', 'A'};
  fb::Status status;
  try {
    Firebird::IAttachment* a =
        fb::translate([&] { return fb::provider()->attachDatabase(status.get(), database.c_str(), dpb.size(), dpb.data()); });
    detachAttachment(a);
    return 0;
  } catch (const DbError& e) {
    return e.gdsCode();
  }
}

// While the engine shuts a database down for new attachments (here one
// that cannot complete, since an attachment stays open), plain attaches are
// turned away with "shutdown in progress"; connections opened meanwhile
// wait until the database is back and then work.
TEST_F(AttachmentPoolTest, ConnectionsRideOutAShutdownInProgress) {
  SqlConnection holder;
  holder.setParams(params("NONE"));
  SqlDataSet held(&holder);
  held.setCommandText("SELECT RDB$RELATION_ID FROM RDB$RELATIONS");
  held.open();

  auto shutdown = std::async(std::launch::async, [&] {
    try {
      tryShutdown(dbPath(), 3);
    } catch (const DbError&) {
      // "shutdown unsuccessful": the holder stayed, as it should.
    }
  });
  auto ongoing = [&] { return shutdown.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready; };
  auto turnedAway = std::async(std::launch::async, [&] {
    while (ongoing())
      if (plainAttach(dbPath()) == isc_shutinprog) return true;
    return false;
  });
  std::vector<std::string> errors;
  int connected = 0;
  while (ongoing()) {
    try {
      SqlConnection c;
      c.setParams(params());
      c.executeDirect("UPDATE RDB$DATABASE SET RDB$DESCRIPTION = NULL WHERE 1 = 0");
      c.close();
      ++connected;
    } catch (const DbError& e) {
      errors.push_back(e.what());
    }
  }
  EXPECT_TRUE(turnedAway.get());
  EXPECT_EQ(errors, std::vector<std::string>{});
  EXPECT_GT(connected, 0);
}

}  // namespace
}  // namespace ostrel::db::test
