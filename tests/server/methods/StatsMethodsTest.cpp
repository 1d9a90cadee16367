// Counts of the selected library, the field lists of the library and the
// blank library, and reading or setting generators.

#include "platform/db/DbError.h"
#include "server/core/TextRoutines.h"
#include "tests/server/methods/ModuleFixture.h"

namespace ostrel::test {
namespace {

using data::Value;

class StatsMethodsTest : public ModuleFixture {
 protected:
  void SetUp() override {
    ModuleFixture::SetUp();
    module = newModule();
  }

  struct Stats {
    int items = -1, copies = -1, patrons = -1, loanedOut = -1, overdue = -1;
    bool operator==(const Stats&) const = default;
  };
  Stats stats() {
    Stats s;
    module->GetMainStats(s.items, s.copies, s.patrons, s.loanedOut, s.overdue);
    return s;
  }

  // A date `days` from today as the database reads it.
  static std::string dayFromToday(int days) {
    return "DATEADD(" + std::to_string(days) + " DAY TO CURRENT_DATE)";
  }

  std::int64_t generator(const std::string& name) {
    return std::get<std::int64_t>(query(folder.libraryDb(), "SELECT GEN_ID(" + name + ", 0) FROM RDB$DATABASE")[0][0]);
  }

  std::unique_ptr<methods::TServerMethods1> module;
};

TEST_F(StatsMethodsTest, CountsItemsCopiesBorrowersOpenAndOverdueLoans) {
  EXPECT_EQ(stats(), (Stats{0, 0, 0, 0, 0}));

  const auto db = folder.libraryDb();
  execute(db, "INSERT INTO LIBRARY (IDNO, TITLE) VALUES (0, 'A')");
  execute(db, "INSERT INTO LIBRARY (IDNO, TITLE) VALUES (0, 'B')");
  for (int i = 0; i < 3; ++i) execute(db, "INSERT INTO LIB_COPIES (ID, IDNO) VALUES (0, 1)");
  execute(db, "INSERT INTO BORROWERS (ID, LAST_NAME) VALUES (0, 'Reader')");
  // Open loans due yesterday (overdue), today and tomorrow; one returned
  // loan that was due last week.
  for (int days : {-1, 0, 1})
    execute(db, "INSERT INTO LOAN (ID, COPY_ID, DUEDATE) VALUES (0, 1, " + dayFromToday(days) + ")");
  execute(db, "INSERT INTO LOAN (ID, COPY_ID, DUEDATE, RETURNDATE) VALUES (0, 2, " + dayFromToday(-7) + ", " +
                  dayFromToday(-2) + ")");
  EXPECT_EQ(stats(), (Stats{2, 3, 1, 3, 1}));
  // The client fetches the last count's dataset through its provider,
  // which runs the statement again: it gives the same count row.
  EXPECT_EQ(module->fetchProvider("DataSetProvider1").rows, (std::vector<data::Row>{{Value(std::int64_t{1})}}));

  // The date of the last count does not stay behind for the
  // client's next statement on the same dataset.
  module->ExecSQL("SELECT COUNT(*) FROM LOAN");
  EXPECT_EQ(module->fetchProvider("DataSetProvider1").rows.at(0).at(0), Value(std::int64_t{4}));
}

TEST_F(StatsMethodsTest, AMissingTableFailsTheCallWithTheDatabaseError) {
  execute(folder.libraryDb(), "DROP TABLE LOAN");
  try {
    stats();
    FAIL() << "the count of LOAN must fail";
  } catch (const db::DbError& e) {
    EXPECT_NE(std::string(e.what()).find("LOAN"), std::string::npos) << e.what();
  }
}

TEST_F(StatsMethodsTest, FieldListsTagEachTableAndEndEveryLineWithCrLf) {
  execute(folder.libraryDb(), "ALTER TABLE RESERVE ADD PICKUP_DESK VARCHAR(20)");
  std::string blank, library;
  module->GetTableFieldNames(blank, library);

  // The lines of each list: a tag, then the table's columns in order.
  auto expected = [&](const std::filesystem::path& database) {
    std::string text;
    for (const auto& [tag, table] : std::vector<std::pair<std::string, std::string>>{
             {"<B>", "BORROWERS"}, {"<BN>", "BORROWERS_NEW"}, {"<BO>", "BORROWERS_OLD"}, {"<F>", "FINES"},
             {"<L>", "LIBRARY"}, {"<LL>", "LIBRARY_LOST"}, {"<LN>", "LIBRARY_NEW"}, {"<LC>", "LIB_COPIES"},
             {"<LO>", "LOAN"}, {"<OL>", "OLD_LOANS"}, {"<R>", "RESERVE"}}) {
      text += tag + "\r\n";
      for (const auto& row : query(database, "SELECT TRIM(RDB$FIELD_NAME) FROM RDB$RELATION_FIELDS WHERE "
                                             "RDB$RELATION_NAME = '" + table + "' ORDER BY RDB$FIELD_POSITION"))
        text += data::valueToText(row[0]) + "\r\n";
    }
    return text;
  };
  EXPECT_EQ(blank, expected(folder.blankDb()));
  EXPECT_EQ(library, expected(folder.libraryDb()));
  EXPECT_TRUE(blank.starts_with("<B>\r\nID\r\n"));
  EXPECT_TRUE(library.ends_with("\r\nPICKUP_DESK\r\n"));
  EXPECT_EQ(blank.find("PICKUP_DESK"), std::string::npos);
}

TEST_F(StatsMethodsTest, ATableMissingInTheBlankLibraryDeliversNeitherList) {
  execute(folder.blankDb(), "DROP TABLE FINES");
  std::string blank = "untouched", library = "untouched";
  EXPECT_THROW(module->GetTableFieldNames(blank, library), db::DbError);
  EXPECT_TRUE(blank.empty());
  EXPECT_TRUE(library.empty());
}

TEST_F(StatsMethodsTest, ResetIdSetsOrReadsTheGeneratorNamedByItsStem) {
  execute(folder.libraryDb(), "SET GENERATOR LIBRARY_GEN TO 41");
  execute(folder.libraryDb(), "CREATE GENERATOR COPY_GEN_X");
  struct Case {
    std::string gen, val, result;
    std::int64_t libraryGen;
  };
  const std::vector<Case> cases = {
      {"LIBRARY_GEN", "", "41", 41},          // only read
      {"LIBRARY", "100", "100", 100},         // "_GEN" appended
      {"library", "7", "7", 7},               // a name in another case names the same generator
      {"LIBRARY", "-5", "7", 7},              // a negative value sets nothing
      {"LIBRARY", "abc", "7", 7},             // nor does text that is no number
      {"LIBRARY", "4294967296", "7", 7},      // nor a number beyond 32 bits
      {"LIBRARY", "2147483647", "2147483647", 2147483647},
      {"LIBRARY", "+12", "12", 12},
      {"LIBRARY", "0", "0", 0},
      {"COPY_GEN_X", "3", "3", 0},            // "_GEN" found: nothing appended
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gen + " " + c.val);
    EXPECT_EQ(module->ResetId(c.gen, "any.fdb", c.val), c.result);
    EXPECT_EQ(generator("LIBRARY_GEN"), c.libraryGen);
  }
  EXPECT_EQ(generator("COPY_GEN_X"), 3);
}

TEST_F(StatsMethodsTest, ResetIdTakesOnlyTheDatabasesOwnGenerators) {
  execute(folder.libraryDb(), "SET GENERATOR LIBRARY_GEN TO 41");
  // Names that are no user generator: read gives nothing, set fails with a
  // clear error, and no generator changes.
  const std::vector<std::string> names = {
      "NOPE",
      "LIBRARY_GEN TO 5; --",
      "\"LIBRARY_GEN\"",
      "LIBRARY_GEN\" TO 1; SET GENERATOR \"LOAN_GEN",
      "LIBRARY_GEN/*",
      "RDB$GENERATOR_NAME",  // a system generator
      std::string(64 * 1024, 'G') + "_GEN",
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name.substr(0, 60));
    EXPECT_EQ(module->ResetId(name, "", ""), "");
    try {
      module->ResetId(name, "", "5");
      FAIL() << "setting a generator that does not exist must fail";
    } catch (const db::DbError& e) {
      EXPECT_NE(std::string(e.what()).find("does not exist"), std::string::npos) << e.what();
      EXPECT_LT(std::string(e.what()).size(), 300u);  // the name is cut to 200 bytes
    }
    EXPECT_EQ(generator("LIBRARY_GEN"), 41);
  }
  // Values that are no number never reach a statement.
  EXPECT_EQ(module->ResetId("LIBRARY", "", "5; DROP TABLE LIBRARY"), "41");
  EXPECT_EQ(module->ResetId("LIBRARY", "", std::string(64 * 1024, '9')), "41");
}

}  // namespace
}  // namespace ostrel::test
