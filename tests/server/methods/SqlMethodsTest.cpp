// The SQL methods: result sets through the providers, execute-only
// statements whose failures stay invisible, table-list mode, and the
// in-process contracts of the temporary client datasets; with the library
// embedded and on a Firebird server.

#include "platform/db/DbError.h"
#include "server/methods/OpenQueryShares.h"
#include "tests/server/methods/ModuleFixture.h"

namespace ostrel::test {
namespace {

using data::Value;

// InBothDatabaseModes runs every TEST_P once per mode in kBothDatabaseModes, instantiated at the
// foot of the file.
class SqlMethodsTest : public InBothDatabaseModes<ModuleFixture> {
 protected:
  void SetUp() override {
    ModuleFixture::SetUp();
    // In a skipped mode the module is never made and the test body does not run.
    if (IsSkipped()) return;
    module = newModule();
    // Three rows whose titles Alpha, Beta and Gamma, and whose count of 3, the tests below expect.
    for (const char* title : {"Alpha", "Beta", "Gamma"})
      module->ExecSQLDirect(std::string("INSERT INTO LIBRARY (IDNO, TITLE) VALUES (0, '") + title + "')");
  }

  // Fetches through the named provider and returns the first column of each row as text; row.at
  // throws on a row with no columns.
  std::vector<std::string> titles(const std::string& provider) {
    std::vector<std::string> out;
    for (const auto& row : module->fetchProvider(provider).rows) out.push_back(data::valueToText(row.at(0)));
    return out;
  }

  std::unique_ptr<methods::TServerMethods1> module;
};

TEST_P(SqlMethodsTest, EchoStringReturnsItsArgument) {
  // Covers the empty string and text with quotes and an accent.
  for (const std::string s : {"abc", "", "Zoë's \"quote\""}) EXPECT_EQ(module->EchoString(s), s);
}

TEST_P(SqlMethodsTest, ResultSetReachesTheClientThroughItsProvider) {
  module->ExecSQL("SELECT COUNT(*) FROM LIBRARY");
  const data::DataPacket packet = module->fetchProvider("DataSetProvider1");
  ASSERT_EQ(packet.fields.size(), 1u);
  ASSERT_EQ(packet.rows.size(), 1u);
  // The count arrives as a 64-bit integer value.
  EXPECT_EQ(packet.rows[0][0], Value(std::int64_t{3}));

  // ExecSQLTmp fills a dataset of its own, served by TmpDataSetProvider, apart from
  // DataSetProvider1.
  module->ExecSQLTmp("SELECT TITLE FROM LIBRARY WHERE TITLE <> 'Beta' ORDER BY TITLE");
  EXPECT_EQ(titles("TmpDataSetProvider"), (std::vector<std::string>{"Alpha", "Gamma"}));
}

TEST_P(SqlMethodsTest, AFailedStatementSurfacesOnlyAtTheFetch) {
  // The statement's error is held, not thrown: the dataset stays inactive and the fetch reports
  // it.
  EXPECT_NO_THROW(module->ExecSQL("SELECT * FROM NO_SUCH_TABLE"));
  EXPECT_FALSE(module->SQLDataSet1.active());
  try {
    module->fetchProvider("DataSetProvider1");
    FAIL() << "the fetch must report the statement's error";
  } catch (const db::DbError& e) {
    EXPECT_NE(std::string(e.what()).find("NO_SUCH_TABLE"), std::string::npos) << e.what();
  }
  // The connection is still usable.
  module->ExecSQL("SELECT TITLE FROM LIBRARY ORDER BY TITLE");
  EXPECT_EQ(titles("DataSetProvider1"), (std::vector<std::string>{"Alpha", "Beta", "Gamma"}));
}

// The queries the sessions leave open are bounded all together: with every
// place taken (here by this test itself), a client's statement does not
// run and its fetch says why, while a query open before reads on.
TEST_P(SqlMethodsTest, QueriesPastTheOpenQueryBoundFailAtTheirFetch) {
  // openClientQueries is one bound shared by every module; the dataset ExecSQL leaves open holds
  // one place in it.
  db::OpenCursorLimit& limit = methods::openClientQueries();
  module->ExecSQL("SELECT TITLE FROM LIBRARY ORDER BY TITLE");
  EXPECT_EQ(limit.inUse(), 1u);
  std::size_t taken = 0;
  // Fills the remaining places by hand, counting them in taken so they can all be given back.
  for (; limit.inUse() < limit.limit(); ++taken) limit.acquire();
  // Even with no place free, the call itself does not throw.
  module->ExecSQLTmp("SELECT TITLE FROM LIBRARY");
  try {
    module->fetchProvider("TmpDataSetProvider");
    FAIL() << "a query ran past the bound";
  } catch (const db::DbError& e) {
    // The message states the bound, 256.
    EXPECT_NE(std::string(e.what()).find("too many open queries (256 at most)"), std::string::npos) << e.what();
  }
  // The query opened before the bound filled up still reads all three rows.
  EXPECT_EQ(titles("DataSetProvider1"), (std::vector<std::string>{"Alpha", "Beta", "Gamma"}));  // open before
  // Gives back every place taken by hand, so the next statement opens again.
  for (; taken > 0; --taken) limit.release();
  module->ExecSQLTmp("SELECT TITLE FROM LIBRARY WHERE TITLE = 'Beta'");
  EXPECT_EQ(titles("TmpDataSetProvider"), (std::vector<std::string>{"Beta"}));
  // Both fetched datasets have given their places back, so none is counted.
  EXPECT_EQ(limit.inUse(), 0u);
}

// One address holds its share of the bound, not the whole of it: with the
// share of this module's address taken, its statement fails while the
// server still has room, and another address's queries still open.
TEST_P(SqlMethodsTest, OneAddressHoldsOnlyItsShareOfTheOpenQueries) {
  const auto own = methods::openQueriesOfAddress("");  // a module made outside a connection
  const auto other = methods::openQueriesOfAddress("192.0.2.7");
  EXPECT_EQ(methods::openQueriesOfAddress(""), own);
  // Takes the whole share of the empty address, kOpenQueriesPerAddress places, 64 per the message
  // below.
  for (std::size_t i = 0; i < methods::kOpenQueriesPerAddress; ++i) own->acquire();
  module->ExecSQLTmp("SELECT TITLE FROM LIBRARY");
  try {
    module->fetchProvider("TmpDataSetProvider");
    FAIL() << "a query ran past its address's share";
  } catch (const db::DbError& e) {
    EXPECT_NE(std::string(e.what()).find("This address holds too many open queries (64 at most)"),
              std::string::npos)
        << e.what();
  }
  // The server-wide bound still has room, so only the address's share refused the statement.
  EXPECT_LT(methods::openClientQueries().inUse(), methods::openClientQueries().limit());
  // A different address can still take a place of its own.
  other->acquire();
  other->release();
  for (std::size_t i = 0; i < methods::kOpenQueriesPerAddress; ++i) own->release();
  module->ExecSQLTmp("SELECT TITLE FROM LIBRARY WHERE TITLE = 'Beta'");
  EXPECT_EQ(titles("TmpDataSetProvider"), (std::vector<std::string>{"Beta"}));
  EXPECT_EQ(methods::openClientQueries().inUse(), 0u);
}

// One account holds its share of the bound too, whatever addresses its
// sessions come from: with the share of this module's account (the main
// library) taken, its statement fails while the server and its address
// still have room, and another account's queries still open.
TEST_P(SqlMethodsTest, OneAccountHoldsOnlyItsShareOfTheOpenQueries) {
  // The empty account name is the main library's, the account this module runs under.
  const auto own = methods::openQueriesOfAccount("");
  const auto other = methods::openQueriesOfAccount("acme");
  // Takes the whole share of this account, kOpenQueriesPerAccount places, 128 per the message
  // below.
  for (std::size_t i = 0; i < methods::kOpenQueriesPerAccount; ++i) own->acquire();
  module->ExecSQLTmp("SELECT TITLE FROM LIBRARY");
  try {
    module->fetchProvider("TmpDataSetProvider");
    FAIL() << "a query ran past its account's share";
  } catch (const db::DbError& e) {
    EXPECT_NE(std::string(e.what()).find("This account holds too many open queries (128 at most)"),
              std::string::npos)
        << e.what();
  }
  // Places taken on the account share leave the server-wide count at zero, and the refused
  // statement added none.
  EXPECT_EQ(methods::openClientQueries().inUse(), 0u);
  other->acquire();
  other->release();
  for (std::size_t i = 0; i < methods::kOpenQueriesPerAccount; ++i) own->release();
  module->ExecSQLTmp("SELECT TITLE FROM LIBRARY WHERE TITLE = 'Beta'");
  EXPECT_EQ(titles("TmpDataSetProvider"), (std::vector<std::string>{"Beta"}));
}

TEST_P(SqlMethodsTest, AWriteSentThroughAResultSetMethodRunsOnlyAtTheCall) {
  // An INSERT sent through ExecSQL runs once, at the call, even though it returns no rows.
  module->ExecSQL("INSERT INTO LIBRARY (IDNO, TITLE) VALUES (0, 'Delta')");
  // Three fetches all report the missing result set; the count below shows the fetches never ran
  // the INSERT again.
  for (int fetch = 1; fetch <= 3; ++fetch) {
    try {
      module->fetchProvider("DataSetProvider1");
      ADD_FAILURE() << "fetch " << fetch << " returned rows";
    } catch (const db::DbError& e) {
      EXPECT_STREQ(e.what(), "The statement returned no result set.");
    }
  }
  EXPECT_EQ(query(folder.libraryDb(), "SELECT COUNT(*) FROM LIBRARY WHERE TITLE = 'Delta'")[0][0],
            Value(std::int64_t{1}));
}

TEST_P(SqlMethodsTest, ExecuteOnlyFailuresAreInvisibleAndHarmless) {
  const auto before = query(folder.libraryDb(), "SELECT COUNT(*) FROM LIBRARY");
  EXPECT_NO_THROW(module->ExecSQLDirect("INSERT INTO LIBRARY (IDNO, NO_SUCH_COLUMN) VALUES (0, 1)"));
  EXPECT_NO_THROW(module->ExecSQLBlankDirect("DELETE FROM NO_SUCH_TABLE"));
  // false picks the library database, as the next test shows.
  EXPECT_NO_THROW(module->ExecuteDirect("UPDATE LIBRARY SET IDNO = 'x'", false));
  EXPECT_NO_THROW(module->ExecDeleteOrUpdateQuery("UPDATE NO_SUCH_TABLE SET A = 1"));
  EXPECT_EQ(query(folder.libraryDb(), "SELECT COUNT(*) FROM LIBRARY"), before);
  module->ExecDeleteOrUpdateQuery("DELETE FROM LIBRARY WHERE TITLE = 'Beta'");
  EXPECT_EQ(query(folder.libraryDb(), "SELECT COUNT(*) FROM LIBRARY")[0][0], Value(std::int64_t{2}));
}

TEST_P(SqlMethodsTest, ExecuteDirectChoosesTheBlankOrTheLibraryDatabase) {
  // true sends the statement to the blank database, false to the library.
  module->ExecuteDirect("INSERT INTO LIBRARY (IDNO, TITLE) VALUES (0, 'to blank')", true);
  module->ExecuteDirect("INSERT INTO LIBRARY (IDNO, TITLE) VALUES (0, 'to library')", false);
  const std::string count = "SELECT COUNT(*) FROM LIBRARY WHERE TITLE = ";
  EXPECT_EQ(query(folder.blankDb(), count + "'to blank'")[0][0], Value(std::int64_t{1}));
  EXPECT_EQ(query(folder.blankDb(), count + "'to library'")[0][0], Value(std::int64_t{0}));
  EXPECT_EQ(query(folder.libraryDb(), count + "'to library'")[0][0], Value(std::int64_t{1}));
}

TEST_P(SqlMethodsTest, UpdateQueryStoresAccentedLetters) {
  module->ExecDeleteOrUpdateQuery("UPDATE LIBRARY SET AUTHOR = 'Émile Zola, Ångström' WHERE TITLE = 'Alpha'");
  const auto rows = query(folder.libraryDb(), "SELECT AUTHOR FROM LIBRARY WHERE TITLE = 'Alpha'");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], Value(std::string("Émile Zola, Ångström")));
}

TEST_P(SqlMethodsTest, TableListModeIgnoresTheStatementUntilSwitchedOff) {
  // In table-list mode the provider returns the database's tables, whatever statement ExecSQL was
  // given.
  module->SetSchemaToTables();
  module->ExecSQL("SELECT TITLE FROM LIBRARY");
  data::DataPacket packet = module->fetchProvider("DataSetProvider1");
  // A negative index would mean the packet has no TABLE_NAME column.
  const int name = packet.fieldIndex("TABLE_NAME");
  ASSERT_GE(name, 0);
  std::vector<std::string> tables;
  for (const auto& row : packet.rows) tables.push_back(data::valueToText(row[name]));
  // Each of these tables must be among the names; other tables may be listed too.
  for (const char* t : {"LIBRARY", "LIB_COPIES", "OPTIONS", "DBS"})
    EXPECT_NE(std::find(tables.begin(), tables.end(), t), tables.end()) << t;

  module->ResetSchemaToNormal();
  module->ExecSQL("SELECT TITLE FROM LIBRARY ORDER BY TITLE");
  EXPECT_EQ(titles("DataSetProvider1"), (std::vector<std::string>{"Alpha", "Beta", "Gamma"}));
}

TEST_P(SqlMethodsTest, TemporaryClientDataSetsHoldExactlyTheLastRows) {
  module->ExecSQLTmp2("SELECT TITLE FROM LIBRARY");
  // Each call replaces the dataset's rows rather than adding to them: three rows, then one.
  EXPECT_EQ(module->TmpClientDataSet2.recordCount(), 3);
  module->ExecSQLTmp2("SELECT TITLE FROM LIBRARY WHERE TITLE = 'Beta'");
  ASSERT_EQ(module->TmpClientDataSet2.recordCount(), 1);
  EXPECT_EQ(module->TmpClientDataSet2.value("TITLE"), Value(std::string("Beta")));

  module->ExecSQLLocal("SELECT TITLE FROM LIBRARY WHERE TITLE <> 'Beta'");
  EXPECT_EQ(module->ClientDataSetLocal.recordCount(), 2);
  module->ExecSQLLocal("SELECT TITLE FROM LIBRARY WHERE TITLE = 'Gamma'");
  ASSERT_EQ(module->ClientDataSetLocal.recordCount(), 1);
  EXPECT_EQ(module->ClientDataSetLocal.value("TITLE"), Value(std::string("Gamma")));
}

TEST_P(SqlMethodsTest, HostedCloseReopensWithTheFoldersInForce) {
  // The process-wide switch makes the next module hosted.
  methods::setNoAuthCheck(true);
  module = newModule();  // created on a hosted server
  ASSERT_TRUE(module->isTavenorHosted());
  module->ExecSQL("SELECT TITLE FROM LIBRARY ORDER BY TITLE");
  ASSERT_TRUE(module->SQLDataSet1.active());
  // On a hosted module ExecSQLTmp closes the library connection, and SQLDataSet1 with it.
  module->ExecSQLTmp("SELECT COUNT(*) FROM LIBRARY");
  EXPECT_FALSE(module->SQLDataSet1.active());  // closed with its connection
  // Yet the fetch still returns all three titles, reopening with the folders in force.
  EXPECT_EQ(titles("DataSetProvider1"), (std::vector<std::string>{"Alpha", "Beta", "Gamma"}));

  // Methods without the hosted close leave the connection open.
  module->ExecSQL("SELECT TITLE FROM LIBRARY");
  module->ExecSQLUsers("SELECT COUNT(*) FROM USERS");
  module->ExecServlog("SELECT COUNT(*) FROM SESSIONS");
  module->ExecSQLDirect("UPDATE LIBRARY SET PAGES = 1");
  module->SetSchemaToTables();
  // After these calls the connection is still open.
  EXPECT_TRUE(module->SQLConnection1.connected());
}

TEST_P(SqlMethodsTest, AppliedChangesOfAnEditedRowReachTheTable) {
  module->ExecSQL("SELECT IDNO, TITLE FROM LIBRARY ORDER BY TITLE");
  // Reopening ClientDataSet1 pulls the three rows from its provider.
  module->ClientDataSet1.close();
  module->ClientDataSet1.open();
  ASSERT_EQ(module->ClientDataSet1.recordCount(), 3);
  module->ClientDataSet1.edit();
  module->ClientDataSet1.setFieldValue("TITLE", std::string("Alpha (2nd ed.)"));
  module->ClientDataSet1.post();
  // Applies the posted edit; an errorCount of 0 means the change reached the table, as the count
  // below confirms.
  EXPECT_EQ(module->ClientDataSet1.applyUpdates(0).errorCount, 0);
  EXPECT_EQ(query(folder.libraryDb(), "SELECT COUNT(*) FROM LIBRARY WHERE TITLE = 'Alpha (2nd ed.)'")[0][0],
            Value(std::int64_t{1}));

  // The same through a client's delta.
  data::DataPacket packet = module->fetchProvider("DataSetProvider1");
  // The delta takes the packet's fields and starts with no rows.
  data::Delta delta{packet.fields, {}};
  // Row 1 in title order is Beta; its original and current values start equal, and the second flag
  // is set for TITLE, the field changed below.
  data::DeltaRow change{data::ChangeKind::Modify, packet.rows[1], packet.rows[1], {false, true}};
  change.current[1] = std::string("Beta!");
  delta.rows.push_back(change);
  EXPECT_EQ(module->applyUpdates("DataSetProvider1", delta, 0).errorCount, 0);
  EXPECT_EQ(query(folder.libraryDb(), "SELECT COUNT(*) FROM LIBRARY WHERE TITLE = 'Beta!'")[0][0],
            Value(std::int64_t{1}));
}

// Names each instance by its database mode.
INSTANTIATE_TEST_SUITE_P(DatabaseModes, SqlMethodsTest, kBothDatabaseModes, databaseModeName);

}  // namespace
}  // namespace ostrel::test
