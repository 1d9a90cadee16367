// Transaction control statements sent as statement text: through every
// entry point of the layer they are refused before they run, the
// transaction the layer started ends as it would after any failed
// statement, and nothing is left open. A transaction the database ended
// underneath its owner is let go without touching freed memory.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "platform/db/DbError.h"
#include "platform/db/FirebirdClient.h"
#include "platform/db/SqlConnection.h"
#include "platform/db/SqlDataSet.h"
#include "platform/db/SqlTransaction.h"
#include "platform/db/Transaction.h"
#include "tests/platform/db/DbFixture.h"

namespace ostrel::db::test {
namespace {

const char* const kTransactionControl[] = {
    "COMMIT",           "COMMIT WORK",           "ROLLBACK",
    "commit retain",    "ROLLBACK RETAIN",       "SET TRANSACTION",
    "SET TRANSACTION READ ONLY SNAPSHOT NO WAIT", "  /* c */ COMMIT -- end",
};

struct EntryPoint {
  const char* name;
  std::function<void(SqlConnection&, const std::string&)> run;
};

const EntryPoint kEntryPoints[] = {
    {"executeDirect", [](SqlConnection& c, const std::string& sql) { c.executeDirect(sql); }},
    {"execute", [](SqlConnection& c, const std::string& sql) { c.execute(sql); }},
    {"executeAll",
     [](SqlConnection& c, const std::string& sql) {
       c.executeAll({{"INSERT INTO T VALUES (1)", {}}, {sql, {}}});
     }},
    {"SqlDataSet::open",
     [](SqlConnection& c, const std::string& sql) {
       SqlDataSet ds(&c);
       ds.setCommandText(sql);
       ds.open();
     }},
    {"SqlDataSet::execSql",
     [](SqlConnection& c, const std::string& sql) {
       SqlDataSet ds(&c);
       ds.setCommandText(sql);
       ds.execSql();
     }},
    {"SqlDataSet::describe",
     [](SqlConnection& c, const std::string& sql) {
       SqlDataSet ds(&c);
       ds.setCommandText(sql);
       ds.describe();
     }},
    {"SqlTransaction::run",
     [](SqlConnection& c, const std::string& sql) {
       SqlTransaction tra(c);
       tra.run("INSERT INTO T VALUES (1)");
       try {
         tra.run(sql);
       } catch (const DbError&) {
         tra.commit();  // the transaction is still the caller's to end
         throw;
       }
     }},
};

class TransactionControlTest : public DbFixture {
 protected:
  void SetUp() override {
    DbFixture::SetUp();
    connect()->executeDirect("CREATE TABLE T (N INTEGER)");
  }

  // Transactions open in the database besides the one this query runs in.
  std::int64_t otherTransactions() {
    return std::get<std::int64_t>(
               scalar("SELECT COUNT(*) FROM MON$TRANSACTIONS")) -
           1;
  }
};

TEST_F(TransactionControlTest, IsRefusedThroughEveryEntryPointAndLeavesNothingOpen) {
  auto conn = connect();
  for (const EntryPoint& entry : kEntryPoints) {
    for (const char* sql : kTransactionControl) {
      SCOPED_TRACE(std::string(entry.name) + ": " + sql);
      try {
        entry.run(*conn, sql);
        ADD_FAILURE() << "the statement was accepted";
      } catch (const DbError& e) {
        EXPECT_NE(std::strstr(e.what(), "Transaction control statements"), nullptr) << e.what();
      }
      EXPECT_EQ(otherTransactions(), 0);
      // The connection goes on.
      conn->executeDirect("INSERT INTO T VALUES (2)");
    }
  }
  // The rows of executeAll's batch went with the refused statement; the
  // SqlTransaction's caller committed its own row.
  const std::int64_t count = std::size(kTransactionControl);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM T WHERE N = 1"), data::Value(count));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM T WHERE N = 2"), data::Value(count * std::ssize(kEntryPoints)));
}

TEST_F(TransactionControlTest, SavepointsRunInsideTheStatementsOwnTransaction) {
  auto conn = connect();
  EXPECT_NO_THROW(conn->executeDirect("SAVEPOINT S1"));
  EXPECT_THROW(conn->executeDirect("RELEASE SAVEPOINT S1"), DbError);  // the transaction has ended
  EXPECT_THROW(conn->execute("ROLLBACK TO SAVEPOINT S1"), DbError);

  SqlTransaction tra(*conn);
  tra.run("INSERT INTO T VALUES (1)");
  tra.run("SAVEPOINT S1");
  tra.run("INSERT INTO T VALUES (2)");
  tra.run("ROLLBACK TO SAVEPOINT S1");
  tra.run("RELEASE SAVEPOINT S1");
  EXPECT_EQ(otherTransactions(), 1);  // the count sees another attachment's transaction
  tra.commit();
  EXPECT_EQ(query("SELECT N FROM T"), (std::vector<data::Row>{{std::int32_t{1}}}));
  EXPECT_EQ(otherTransactions(), 0);
}

TEST_F(TransactionControlTest, ATransactionTheDatabaseEndedIsLetGoSafely) {
  fb::Status status;
  auto* st = status.get();
  fb::Ref<Firebird::IAttachment> att(
      fb::provider()->attachDatabase(st, dbPath().c_str(), 0, nullptr));
  for (const char* sql : {"COMMIT", "ROLLBACK"}) {
    SCOPED_TRACE(sql);
    Transaction tra(att.get(), makeTpb("ReadCommitted", true));
    // Straight through the client library, past the layer's refusal: the
    // database ends the transaction and its handle's reference goes with it.
    Firebird::ITransaction* returned = att->execute(st, tra.get(), static_cast<unsigned>(std::strlen(sql)),
                                                    sql, 3, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(returned, nullptr);
    EXPECT_THROW(keepTransaction(tra.get(), returned), DbError);
    EXPECT_THROW(tra.commit(), DbError);  // ended: reported, not a crash
  }  // ~Transaction rolls back what is already ended
  EXPECT_EQ(otherTransactions(), 0);
  att->detach(st);
  att.detach();
}

}  // namespace
}  // namespace ostrel::db::test
