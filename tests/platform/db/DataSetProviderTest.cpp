/*
 * Tests DataSetProvider, which hands a SqlDataSet's result to callers as whole DataPackets or as a
 * stream of packets to a sink, and applies Deltas of inserts, modifies and deletes back to the
 * tables. The fixture makes BOOKS, with a primary key and a text blob, and LOOSE, which has no key
 * and two rows sharing NAME 'a'. The tests cover the byte cap on a whole result, the process-wide
 * RowMemoryBudget and its shares, and when a fetch reruns a statement. They check that a statement
 * without a result set runs once and repeats its outcome at each fetch until its text or
 * parameters are set again. They also cover the fetch handler, which runs on each packet before
 * the sink, and applyUpdates, which finds rows by key or by every original value under a maxErrors
 * limit.
 */
#include <gtest/gtest.h>

#include "platform/db/ClientDataSet.h"
#include "platform/db/DataSetProvider.h"
#include "platform/db/RowMemory.h"
#include "platform/db/DbError.h"
#include "platform/db/SqlDataSet.h"
#include "tests/platform/db/DbFixture.h"

namespace ostrel::db::test {
namespace {

class DataSetProviderTest : public DbFixture {
 protected:
  void SetUp() override {
    DbFixture::SetUp();
    conn_ = connect();
    conn_->executeDirect(
        "CREATE TABLE BOOKS (ID INTEGER NOT NULL PRIMARY KEY, TITLE VARCHAR(40), QTY INTEGER,"
        " NOTE BLOB SUB_TYPE TEXT)");
    conn_->executeDirect("CREATE TABLE LOOSE (NAME VARCHAR(20), QTY INTEGER, NOTE VARCHAR(20))");
    conn_->executeDirect("INSERT INTO BOOKS VALUES (1, 'Emma', 2, 'n1')");
    conn_->executeDirect("INSERT INTO BOOKS VALUES (2, 'Dune', 1, NULL)");
    conn_->executeDirect("INSERT INTO LOOSE VALUES ('a', 1, NULL)");
    conn_->executeDirect("INSERT INTO LOOSE VALUES ('a', 2, 'x')");
  }

  // Builds an empty Delta carrying the field list the provider reports for ds; a dataset the fetch
  // has to open is closed again afterwards.
  data::Delta deltaFor(SqlDataSet& ds) {
    DataSetProvider p(&ds);
    data::Delta d;
    d.fields = p.getData().fields;
    return d;
  }

  std::unique_ptr<SqlConnection> conn_;
};

TEST_F(DataSetProviderTest, AResultTooLargeToHoldWholeIsRefusedButStillStreams) {
  // Each of the 200 generated rows carries 1,000 bytes of text.
  SqlDataSet ds(conn_.get());
  ds.setCommandText(
      "WITH RECURSIVE N (I) AS (SELECT 1 FROM RDB$DATABASE UNION ALL SELECT I + 1 FROM N WHERE I < 200) "
      "SELECT I, CAST(LPAD('', 1000, 'x') AS VARCHAR(1000)) FROM N");
  DataSetProvider provider(&ds, "BigProvider");
  // The cap of 100 × 1,000 = 100,000 bytes is half the text the rows carry, so holding the whole
  // result must be refused.
  provider.setMaxInMemoryBytes(100 * 1000);
  try {
    provider.getData();
    ADD_FAILURE() << "the whole result was held";
  } catch (const DbError& e) {
    EXPECT_NE(std::string(e.what()).find("too large"), std::string::npos) << e.what();
  }
  // The refused fetch leaves the dataset closed.
  EXPECT_FALSE(ds.active());

  std::size_t streamed = 0;
  // The cap does not apply to the streaming form: 50 rows per packet gives four packets that add
  // up to 200 rows.
  provider.getData([&](data::DataPacket& packet) { streamed += packet.rows.size(); }, 50);
  EXPECT_EQ(streamed, 200u);
  provider.setMaxInMemoryBytes(DataSetProvider::kDefaultMaxInMemoryBytes);
  EXPECT_EQ(provider.getData().rows.size(), 200u);
}

TEST_F(DataSetProviderTest, RowsHeldByDataSetsShareOneBudgetAndGoBackWhenTheyClose) {
  // 200 rows of 1,000 bytes each: some 200 KB held.
  SqlDataSet ds(conn_.get());
  ds.setCommandText(
      "WITH RECURSIVE N (I) AS (SELECT 1 FROM RDB$DATABASE UNION ALL SELECT I + 1 FROM N WHERE I < 200) "
      "SELECT I, CAST(LPAD('', 1000, 'x') AS VARCHAR(1000)) FROM N");
  DataSetProvider provider(&ds, "BigProvider");
  // The budget is shared by the whole process, so the checks are made against the bytes already in
  // use before the test.
  RowMemoryBudget& budget = RowMemoryBudget::process();
  const std::size_t before = budget.used();
  const std::size_t limit = budget.limit();
  {
    ClientDataSet first(&provider);
    first.open();
    EXPECT_EQ(first.recordCount(), 200);
    const std::size_t held = budget.used() - before;
    // The rows take more than their 200,000 text bytes, since the integer column counts as well.
    EXPECT_GT(held, 200u * 1000u);

    // A second dataset that would go over the budget is refused, and the
    // first keeps its rows.
    budget.setLimit(before + held + held / 2);
    ClientDataSet second(&provider);
    try {
      second.open();
      ADD_FAILURE() << "the budget was exceeded";
    } catch (const DbError& e) {
      EXPECT_NE(std::string(e.what()).find("does not fit in the memory the server keeps rows in"),
                std::string::npos)
          << e.what();
    }
    EXPECT_FALSE(second.active());
    // The refused open takes nothing from the budget.
    EXPECT_EQ(budget.used(), before + held);

    // Once the first closes, there is room again.
    first.close();
    EXPECT_EQ(budget.used(), before);
    second.open();
    EXPECT_EQ(second.recordCount(), 200);
    // The process-wide limit is restored before leaving, because other code shares the budget.
    budget.setLimit(limit);
  }
  // A dataset destroyed with its rows gives them back too.
  EXPECT_EQ(budget.used(), before);
}

TEST(RowMemoryBudget, HoldsTakeWhatFitsAndGiveItBack) {
  // Holds take from a budget of 100: a takes 60, b is refused 41 because 60 + 41 = 101, then gets
  // 40, and used reaches 100.
  RowMemoryBudget budget(100);
  RowMemoryHold a(budget);
  EXPECT_TRUE(a.grow(60));
  RowMemoryHold b(budget);
  EXPECT_FALSE(b.grow(41));
  EXPECT_TRUE(b.grow(40));
  EXPECT_EQ(budget.used(), 100u);
  // The move carries a's 60 over to `moved` without counting it twice, and release gives the 60
  // back, leaving 40.
  RowMemoryHold moved(std::move(a));
  EXPECT_EQ(budget.used(), 100u);
  moved.release();
  EXPECT_EQ(budget.used(), 40u);
  // A request of the largest size_t is refused rather than wrapping the total around.
  EXPECT_FALSE(b.grow(std::size_t(-1)));
}

TEST(RowMemoryBudget, ASharesTakesFromItsWiderBudgetAndKeepsToItsPart) {
  RowMemoryBudget process(100);
  // Each share's limit follows the wider budget's limit divided by 4: 100 / 4 = 25 here, so 26 is
  // refused, and after the change to 40 the limit is 40 / 4 = 10.
  RowMemoryBudget acme(process, 4), beta(process, 4);
  RowMemoryHold a(acme);
  EXPECT_FALSE(a.grow(26));
  EXPECT_TRUE(a.grow(25));
  EXPECT_FALSE(a.grow(1));
  // Another share's room is untouched by the first one's.
  RowMemoryHold b(beta);
  EXPECT_TRUE(b.grow(25));
  // Holds in both shares count in the wider budget: 25 + 25 = 50.
  EXPECT_EQ(process.used(), 50u);
  // A share follows its wider budget's limit, and the wider one still
  // bounds them all together.
  process.setLimit(40);
  EXPECT_EQ(acme.limit(), 10u);
  RowMemoryHold c(process);
  // With 50 already used against the new limit of 40, even one byte taken straight from the wider
  // budget is refused.
  EXPECT_FALSE(c.grow(1));
  a.release();
  EXPECT_EQ(acme.used(), 0u);
  // Releasing a hold gives its bytes back to the share and to the wider budget alike.
  EXPECT_EQ(process.used(), 25u);
}

TEST_F(DataSetProviderTest, PacketHasAllRowsAndReopenedDataSetRunsTheStatementAgain) {
  SqlDataSet ds(conn_.get());
  ds.setCommandText("SELECT ID, TITLE FROM BOOKS ORDER BY ID");
  ds.open();
  DataSetProvider provider(&ds, "DataSetProvider1");
  EXPECT_TRUE(provider.exported());

  data::DataPacket packet = provider.getData();
  ASSERT_EQ(packet.rows.size(), 2u);
  EXPECT_EQ(packet.fields[1].name, "TITLE");
  EXPECT_EQ(packet.rows[1][1], data::Value(std::string("Dune")));
  // A fetch from an already open dataset reads it to its end and leaves it open.
  EXPECT_TRUE(ds.active());  // an open dataset stays open, read to its end
  EXPECT_TRUE(ds.rowsConsumed());

  // A second fetch of the read-through dataset runs the statement again.
  conn_->executeDirect("INSERT INTO BOOKS (ID, TITLE) VALUES (3, 'Ulysses')");
  // A second fetch of the read-through dataset runs the statement again, so the new row appears.
  EXPECT_EQ(provider.getData().rows.size(), 3u);
  EXPECT_TRUE(ds.active());
  conn_->executeDirect("INSERT INTO BOOKS (ID, TITLE) VALUES (4, 'Emma')");
  ds.close();
  packet = provider.getData();  // runs the statement again
  EXPECT_EQ(packet.rows.size(), 4u);
  // A dataset the fetch had to open is closed again afterwards.
  EXPECT_FALSE(ds.active());
}

TEST_F(DataSetProviderTest, ClosedDataSetWithFailingStatementSurfacesItsError) {
  SqlDataSet ds(conn_.get());
  ds.setCommandText("SELECT * FROM NO_SUCH_TABLE");
  // The open failed, so the fetch runs the statement again and reports the same missing table.
  EXPECT_THROW(ds.open(), DbError);
  DataSetProvider provider(&ds);
  try {
    provider.getData();
    FAIL() << "fetch of a failing statement succeeded";
  } catch (const DbError& e) {
    EXPECT_NE(std::string(e.what()).find("NO_SUCH_TABLE"), std::string::npos) << e.what();
  }
}

// The exact text both the open and every later fetch give for a statement that returns no rows.
constexpr const char* kNoResultSet = "The statement returned no result set.";

// Fetches through `provider` and returns the error it reports.
std::string fetchError(DataSetProvider& provider) {
  try {
    provider.getData();
  } catch (const DbError& e) {
    return e.what();
  }
  // A fetch that succeeds gives this text, so it compares unequal to any expected error.
  return "(no error)";
}

TEST_F(DataSetProviderTest, AStatementWithoutResultSetRunsOnceHoweverOftenItIsFetched) {
  conn_->executeDirect("CREATE TABLE RUNS (N INTEGER)");
  conn_->executeDirect("INSERT INTO RUNS VALUES (0)");
  conn_->executeDirect("CREATE PROCEDURE BUMP AS BEGIN UPDATE RUNS SET N = N + 1; END");
  conn_->executeDirect(
      "CREATE PROCEDURE BUMP_AND_TELL RETURNS (NOW_N INTEGER) AS BEGIN"
      " UPDATE RUNS SET N = N + 1; SELECT N FROM RUNS INTO :NOW_N; END");
  // Every statement here changes data or schema without giving a cursor; CREATE TABLE can succeed
  // only once, so running it again at a fetch would report a different error.
  const char* const writes[] = {
      "UPDATE RUNS SET N = N + 1",
      "INSERT INTO BOOKS (ID, TITLE) SELECT MAX(ID) + 1, 'copy' FROM BOOKS",
      "EXECUTE PROCEDURE BUMP",
      "EXECUTE PROCEDURE BUMP_AND_TELL",  // output, but no cursor
      "EXECUTE BLOCK AS BEGIN UPDATE RUNS SET N = N + 1; END",
      "DELETE FROM BOOKS WHERE ID = (SELECT MIN(ID) FROM BOOKS)",
      "CREATE TABLE MADE_ONCE (A INTEGER)",  // a second run would fail
  };
  // Combines the RUNS counter with the list of BOOKS IDs, so a second run of any of these writes
  // shows up as a change.
  auto state = [&] {
    return data::valueToText(scalar("SELECT N FROM RUNS")) + " runs, books " +
           data::valueToText(scalar("SELECT LIST(ID) FROM (SELECT ID FROM BOOKS ORDER BY ID)"));
  };
  for (const char* sql : writes) {
    SCOPED_TRACE(sql);
    SqlDataSet ds(conn_.get());
    DataSetProvider provider(&ds);
    ds.setCommandText(sql);
    const std::string before = state();
    try {
      ds.open();
      ADD_FAILURE() << "opened";
    } catch (const DbError& e) {
      EXPECT_STREQ(e.what(), kNoResultSet);
    }
    EXPECT_FALSE(ds.active());
    const std::string after = state();
    // A CREATE touches neither RUNS nor BOOKS, so the new table being there and empty is what
    // shows it ran.
    if (std::string(sql).starts_with("CREATE")) {
      EXPECT_EQ(scalar("SELECT COUNT(*) FROM MADE_ONCE"), data::Value(std::int64_t{0}));
    } else {
      EXPECT_NE(after, before);
    }
    // Three fetches each report the no-result-set text without running the write again, which the
    // unchanged state confirms.
    for (int fetch = 1; fetch <= 3; ++fetch) EXPECT_EQ(fetchError(provider), kNoResultSet) << fetch;
    EXPECT_EQ(state(), after);
  }
}

TEST_F(DataSetProviderTest, OnlyANewStatementRunsAWriteAgain) {
  conn_->executeDirect("CREATE TABLE RUNS (N INTEGER)");
  auto runs = [&] { return std::get<std::int64_t>(scalar("SELECT COUNT(*) FROM RUNS")); };
  SqlDataSet ds(conn_.get());
  DataSetProvider provider(&ds);
  ds.setCommandText("INSERT INTO RUNS VALUES (1)");
  // The open runs the insert once, then reports that there is no result set.
  EXPECT_THROW(ds.open(), DbError);
  ASSERT_EQ(runs(), 1);

  // Neither a closed connection (a hosted close) nor a trip through
  // table-list mode makes the fetch run it again.
  conn_->close();
  EXPECT_EQ(fetchError(provider), kNoResultSet);
  ds.setSchemaTables(true);
  // In table-list mode the fetch returns the schema's table list, with TABLE_NAME as its fourth
  // field; switching back does not make the insert run again.
  EXPECT_EQ(provider.getData().fields[3].name, "TABLE_NAME");
  ds.setSchemaTables(false);
  EXPECT_EQ(fetchError(provider), kNoResultSet);
  EXPECT_EQ(runs(), 1);

  // Setting the statement or its parameters, even to the same, is a new run.
  ds.setCommandText("INSERT INTO RUNS VALUES (1)");
  EXPECT_EQ(fetchError(provider), kNoResultSet);
  EXPECT_EQ(runs(), 2);
  ds.setCommandText("INSERT INTO RUNS VALUES (?)");
  ds.setParams({std::int32_t{2}});
  EXPECT_EQ(fetchError(provider), kNoResultSet);
  ds.setParams({std::int32_t{2}});
  EXPECT_EQ(fetchError(provider), kNoResultSet);
  EXPECT_EQ(fetchError(provider), kNoResultSet);
  EXPECT_EQ(runs(), 4);

  // A read set afterwards is fetched as usual.
  ds.setCommandText("SELECT N FROM RUNS ORDER BY N");
  ds.setParams({});
  EXPECT_EQ(provider.getData().rows.size(), 4u);
}

TEST_F(DataSetProviderTest, AWriteThatFailedIsReportedAtTheFetchAndNotRunAgain) {
  SqlDataSet ds(conn_.get());
  DataSetProvider provider(&ds);
  // ID 1 already exists, so the insert fails at the open with a primary key error.
  ds.setCommandText("INSERT INTO BOOKS (ID, TITLE) VALUES (1, 'second Emma')");
  std::string atCall;
  try {
    ds.open();
  } catch (const DbError& e) {
    atCall = e.what();
  }
  ASSERT_NE(atCall.find("PRIMARY"), std::string::npos) << atCall;
  // Run again now, the insert would succeed.
  conn_->executeDirect("DELETE FROM BOOKS WHERE ID = 1");
  // Deleting ID 1 would let the insert succeed now, yet each fetch returns the stored error and
  // the row is never written.
  EXPECT_EQ(fetchError(provider), atCall);
  EXPECT_EQ(fetchError(provider), atCall);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM BOOKS WHERE ID = 1"), data::Value(std::int64_t{0}));
}

TEST_F(DataSetProviderTest, AReadThatFailedAtTheCallRunsAgainAtTheFetch) {
  SqlDataSet ds(conn_.get());
  DataSetProvider provider(&ds);
  ds.setCommandText("SELECT NAME FROM LATER");
  EXPECT_THROW(ds.open(), DbError);
  // A failed read, unlike a failed write, is run again at each fetch; it still fails here, then
  // succeeds once the table exists.
  EXPECT_NE(fetchError(provider).find("LATER"), std::string::npos);
  conn_->executeDirect("CREATE TABLE LATER (NAME VARCHAR(10))");
  conn_->executeDirect("INSERT INTO LATER VALUES ('here')");
  const data::DataPacket packet = provider.getData();
  ASSERT_EQ(packet.rows.size(), 1u);
  EXPECT_EQ(packet.rows[0][0], data::Value(std::string("here")));
}

TEST_F(DataSetProviderTest, FetchHandlerRunsOnEveryPacket) {
  SqlDataSet ds(conn_.get());
  ds.setCommandText("SELECT ID, NOTE FROM BOOKS ORDER BY ID");
  DataSetProvider provider(&ds);
  int calls = 0;
  // The handler rewrites the blob NOTE in place: the Bytes "n1" becomes the string "n1!", and the
  // null NOTE of row 2 is left alone.
  provider.setOnGetData([&](data::DataPacket& p) {
    ++calls;
    for (auto& row : p.rows)
      if (auto b = std::get_if<data::Bytes>(&row[1])) row[1] = b->data + "!";
  });
  for (int i = 1; i <= 3; ++i) {
    // The handler runs once per getData whether the fetch opened the dataset (pass 1) or found it
    // open (passes 2 and 3), since two rows fit in one packet.
    if (i == 2) ds.open();
    const data::DataPacket p = provider.getData();
    EXPECT_EQ(calls, i);
    EXPECT_EQ(p.rows[0][1], data::Value(std::string("n1!")));
    EXPECT_TRUE(data::isNull(p.rows[1][1]));
  }
}

TEST_F(DataSetProviderTest, PacketsSplitTheRowsAndEachGoesThroughTheFetchHandler) {
  conn_->executeDirect("CREATE TABLE N (ID INTEGER NOT NULL PRIMARY KEY)");
  conn_->executeDirect(
      "EXECUTE BLOCK AS DECLARE I INTEGER = 1; BEGIN"
      " WHILE (I <= 2500) DO BEGIN INSERT INTO N VALUES (:I); I = I + 1; END END");
  // Each case gives the rows per packet and the packet sizes expected. 2,500 rows in 1,000s gives
  // 1000, 1000, 500; exactly 2,000 gives no empty third packet; no rows still gives one packet
  // carrying the fields; a limit above the total gives one packet.
  struct Case {
    const char* sql;
    std::size_t perPacket;
    std::vector<std::size_t> sizes;
  } cases[] = {
      {"SELECT ID FROM N ORDER BY ID", 1000, {1000, 1000, 500}},
      {"SELECT ID FROM N WHERE ID <= 2000 ORDER BY ID", 1000, {1000, 1000}},  // no empty tail
      {"SELECT ID FROM N WHERE ID < 0", 1000, {0}},  // still one packet, with the fields
      {"SELECT ID FROM N ORDER BY ID", 5000, {2500}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    for (const bool openFirst : {false, true}) {
      SqlDataSet ds(conn_.get());
      ds.setCommandText(c.sql);
      if (openFirst) ds.open();
      DataSetProvider provider(&ds);
      int handled = 0;
      provider.setOnGetData([&](data::DataPacket& p) {
        ++handled;
        // Multiplying IDs by 10 lets the sink prove it sees the handled rows: 1, 2, 3 arrive as
        // 10, 20, 30.
        for (auto& row : p.rows) row[0] = std::get<std::int32_t>(row[0]) * 10;
      });
      std::vector<std::size_t> sizes;
      std::int32_t expected = 10;
      provider.getData(
          [&](data::DataPacket& p) {
            // The handler count, one ahead of the packets already seen, shows the handler ran
            // before this packet reached the sink.
            EXPECT_EQ(handled, static_cast<int>(sizes.size()) + 1);  // handler ran first
            ASSERT_EQ(p.fields.size(), 1u);
            EXPECT_EQ(p.fields[0].name, "ID");
            for (const auto& row : p.rows) {
              EXPECT_EQ(row[0], data::Value(expected));
              expected += 10;
            }
            sizes.push_back(p.rows.size());
          },
          c.perPacket);
      EXPECT_EQ(sizes, c.sizes);
      EXPECT_EQ(ds.active(), openFirst);  // opened for the fetch: closed again
    }
  }
}

TEST_F(DataSetProviderTest, AnErrorPartWayComesAfterThePacketsBeforeIt) {
  conn_->executeDirect("CREATE TABLE N (ID INTEGER NOT NULL PRIMARY KEY)");
  conn_->executeDirect(
      "EXECUTE BLOCK AS DECLARE I INTEGER = 1; BEGIN"
      " WHILE (I <= 3000) DO BEGIN INSERT INTO N VALUES (:I); I = I + 1; END END");
  SqlDataSet ds(conn_.get());
  // Row 2500 divides by zero. With 1,000-row packets, the 2,000 rows of two full packets reach the
  // sink before the error, and rows 2001 to 2499 never arrive.
  ds.setCommandText("SELECT ID, 1/(ID-2500) FROM N ORDER BY ID");
  ds.open();
  DataSetProvider provider(&ds);
  std::size_t delivered = 0;
  EXPECT_THROW(provider.getData([&](data::DataPacket& p) { delivered += p.rows.size(); }, 1000), DbError);
  EXPECT_EQ(delivered, 2000u);
  EXPECT_FALSE(ds.active());

  // A sink that fails stops the fetch and closes the dataset.
  ds.setCommandText("SELECT ID FROM N");
  ds.open();
  int packets = 0;
  // The sink's own exception comes out unchanged, stops the fetch after one packet and closes the
  // dataset.
  EXPECT_THROW(provider.getData(
                   [&](data::DataPacket&) {
                     ++packets;
                     throw std::runtime_error("client gone");
                   },
                   1000),
               std::runtime_error);
  EXPECT_EQ(packets, 1);
  EXPECT_FALSE(ds.active());
  // The whole-packet form reads the same dataset again from the start.
  EXPECT_EQ(provider.getData().rows.size(), 3000u);
}

TEST_F(DataSetProviderTest, ApplyUpdatesByPrimaryKey) {
  SqlDataSet ds(conn_.get());
  // TITLE is read under the alias NAME, and TWICE is computed, so it has no column to write to.
  ds.setCommandText("SELECT B.ID, B.TITLE AS NAME, B.QTY, B.NOTE, B.QTY * 2 AS TWICE FROM BOOKS B");
  data::Delta d = deltaFor(ds);
  const data::Row emma{std::int32_t{1}, std::string("Emma"), std::int32_t{2}, data::Bytes{"n1"}, std::int64_t{4}};
  const data::Row dune{std::int32_t{2}, std::string("Dune"), std::int32_t{1}, data::Null{}, std::int64_t{2}};
  // Modify: the stale QTY in the original does not matter, the key finds the row.
  data::Row emmaSeen = emma;
  emmaSeen[2] = std::int32_t{99};
  data::Row emmaNew = emma;
  emmaNew[1] = std::string("Emma (2nd ed.)");
  emmaNew[3] = std::string("a longer note");
  emmaNew[4] = std::int64_t{1000};  // computed column: never written
  // The flags mark the changed columns: NAME and NOTE are written, and TWICE, though flagged, is
  // not. NOTE is given as text and read back from the blob as Bytes.
  d.rows.push_back({data::ChangeKind::Modify, emmaSeen, emmaNew, {false, true, false, true, true}});
  // The delete finds Dune by its key, and the insert leaves QTY and NOTE null.
  d.rows.push_back({data::ChangeKind::Delete, dune, {}, {}});
  const data::Row kim{std::int32_t{7}, std::string("Kim"), data::Null{}, data::Null{}, data::Null{}};
  d.rows.push_back({data::ChangeKind::Insert, {}, kim, {}});

  DataSetProvider provider(&ds);
  const data::ApplyResult r = provider.applyUpdates(d, 0);
  EXPECT_EQ(r.errorCount, 0) << (r.errors.empty() ? "" : r.errors[0]);
  EXPECT_TRUE(r.committed);

  const auto rows = query("SELECT ID, TITLE, QTY, NOTE FROM BOOKS ORDER BY ID");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0],
            (data::Row{std::int32_t{1}, std::string("Emma (2nd ed.)"), std::int32_t{2}, data::Bytes{"a longer note"}}));
  EXPECT_EQ(rows[1], (data::Row{std::int32_t{7}, std::string("Kim"), data::Null{}, data::Null{}}));
}

TEST_F(DataSetProviderTest, ApplyUpdatesByAllOriginalValuesWithoutKey) {
  SqlDataSet ds(conn_.get());
  ds.setCommandText("SELECT NAME, QTY, NOTE FROM LOOSE");
  // LOOSE has no key, so each row is found by all its original values, with the null NOTE matched
  // as null.
  data::Delta d = deltaFor(ds);
  // Two rows share NAME; the null NOTE and QTY single out the first.
  d.rows.push_back({data::ChangeKind::Modify, data::Row{std::string("a"), std::int32_t{1}, data::Null{}},
                    data::Row{std::string("a"), std::int32_t{1}, std::string("set")}, {false, false, true}});
  // The delete matches the second row through QTY 2 and NOTE 'x'.
  d.rows.push_back({data::ChangeKind::Delete, data::Row{std::string("a"), std::int32_t{2}, std::string("x")}, {}, {}});
  DataSetProvider provider(&ds);
  const data::ApplyResult r = provider.applyUpdates(d, -1);
  EXPECT_EQ(r.errorCount, 0) << (r.errors.empty() ? "" : r.errors[0]);
  const auto rows = query("SELECT NAME, QTY, NOTE FROM LOOSE");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (data::Row{std::string("a"), std::int32_t{1}, std::string("set")}));

  // A row whose original values no longer match anything is an error.
  data::Delta stale = d;
  // The row these originals described now holds NOTE 'set', so nothing matches: the result is
  // "Record not found" and the table keeps its row.
  stale.rows = {{data::ChangeKind::Delete, data::Row{std::string("a"), std::int32_t{1}, data::Null{}}, {}, {}}};
  const data::ApplyResult s = provider.applyUpdates(stale, -1);
  EXPECT_EQ(s.errorCount, 1);
  ASSERT_EQ(s.errors.size(), 1u);
  EXPECT_NE(s.errors[0].find("Record not found"), std::string::npos);
  EXPECT_EQ(query("SELECT * FROM LOOSE").size(), 1u);
}

TEST_F(DataSetProviderTest, MaxErrorsDecidesBetweenCommitAndRollback) {
  SqlDataSet ds(conn_.get());
  ds.setCommandText("SELECT ID, TITLE FROM BOOKS");
  data::Delta d = deltaFor(ds);
  auto ins = [](int id, const char* title) {
    return data::DeltaRow{data::ChangeKind::Insert, {}, data::Row{std::int32_t{id}, std::string(title)}, {}};
  };
  // Of the five inserts, those at positions 1 and 3 repeat the existing keys 1 and 2.
  d.rows = {ins(10, "ok"), ins(1, "duplicate key"), ins(11, "ok too"),
            ins(2, "duplicate again"), ins(12, "last")};
  DataSetProvider provider(&ds);

  struct Case {
    int maxErrors;
    int errors;
    bool committed;
    std::int64_t books;
  } cases[] = {
      {0, 1, false, 2},   // stops at the first error, rolls back
      {1, 2, false, 2},   // the second error exceeds the limit
      {2, 2, true, 5},    // within the limit: the good rows are written
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.maxErrors);
    const data::ApplyResult r = provider.applyUpdates(d, c.maxErrors);
    EXPECT_EQ(r.errorCount, c.errors);
    EXPECT_EQ(r.committed, c.committed);
    // failedRows holds positions in d.rows, and the first failure is always the insert at position
    // 1.
    EXPECT_EQ(r.failedRows.front(), 1u);
    EXPECT_EQ(std::get<std::int64_t>(scalar("SELECT COUNT(*) FROM BOOKS")), c.books);
  }
  // Removing the rows the last case committed lets the unlimited run insert them again and record
  // both failures.
  conn_->executeDirect("DELETE FROM BOOKS WHERE ID >= 10");
  const data::ApplyResult unlimited = provider.applyUpdates(d, -1);
  EXPECT_EQ(unlimited.errorCount, 2);
  EXPECT_EQ((unlimited.failedRows), (std::vector<std::size_t>{1, 3}));
  EXPECT_TRUE(unlimited.committed);
  EXPECT_EQ(std::get<std::int64_t>(scalar("SELECT COUNT(*) FROM BOOKS")), 5);
}

TEST_F(DataSetProviderTest, TableListAndComputedOnlyStatementsCannotBeUpdated) {
  SqlDataSet ds(conn_.get());
  ds.setSchemaTables(true);
  DataSetProvider provider(&ds);
  // A table list cannot be updated, and neither can a result made only of a computed value; both
  // throw even for an empty Delta.
  EXPECT_THROW(provider.applyUpdates(data::Delta{}, -1), DbError);
  ds.setSchemaTables(false);
  ds.setCommandText("SELECT COUNT(*) FROM BOOKS");
  EXPECT_THROW(provider.applyUpdates(data::Delta{}, -1), DbError);
}

}  // namespace
}  // namespace ostrel::db::test
