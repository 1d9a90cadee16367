// New-item transfer against a real library database: matching items,
// the add-copy modes, barcodes kept or generated, copy kinds, column names
// from the client, hostile values, and all-or-nothing writing.

#include <regex>

#include "platform/db/DbError.h"
#include "platform/db/ValueConversion.h"
#include "tests/server/methods/ModuleFixture.h"

namespace ostrel::test {
namespace {

using data::Value;

// Runs ExecMoveNewItem against the library database of a fresh program folder. The call turns a
// LIBRARY_NEW row into a copy in LIB_COPIES and, where needed, a new LIBRARY item. Helpers insert
// rows as SQL-quoted literals and read the tables back directly. move() passes the add-copy mode,
// the barcode prefix, length and suffix flag, and the three client column names, and returns what
// the call added to its counters. The tests cover which item a copy joins, the stored copy kind,
// kept or generated barcodes, column names that name no column, and calls that must write nothing
// at all.
struct NewRow {
  std::string title;
  std::string isbn;
  std::string barcode;
  std::string itemType;
  std::string location;
};

struct Options {
  // The defaults give mode 0, barcodes of prefix LIB with 6 digits and no suffix, and the standard
  // column names, so a test sets only what it varies.
  int mode = 0;
  std::string prefix = "LIB";
  int length = 6;
  bool suffix = false;
  std::string ibc = "BARCODE", isbn = "ISBN", title = "TITLE";
};

struct Outcome {
  // written is the call's result; the counts are what the call added to the items, copies and
  // barcodes counters.
  bool written = false;
  int items = 0, copies = 0, barcodes = 0;
};

class NewItemTransferTest : public ModuleFixture {
 protected:
  void SetUp() override {
    ModuleFixture::SetUp();
    module = newModule();
  }

  // Doubles each single quote, so O'Brien becomes 'O''Brien'.
  static std::string literal(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    return quoted + "'";
  }
  // An empty field is stored as NULL, so an empty ISBN or barcode reaches the database as no
  // value.
  static std::string orNull(const std::string& text) { return text.empty() ? "NULL" : literal(text); }

  int addNew(const NewRow& row) {
    execute(folder.libraryDb(),
            "INSERT INTO LIBRARY_NEW (ID, TITLE, ISBN, AUTHOR, BARCODE, ITEM_TYPE, LOCATION) VALUES (0, " +
                literal(row.title) + ", " + orNull(row.isbn) + ", 'An Author', " + orNull(row.barcode) + ", " +
                orNull(row.itemType) + ", " + orNull(row.location) + ")");
    // The row's key is read back as the largest ID in the table.
    return scalarInt("SELECT MAX(ID) FROM LIBRARY_NEW");
  }
  int addItem(const std::string& title, const std::string& isbn) {
    execute(folder.libraryDb(),
            "INSERT INTO LIBRARY (IDNO, TITLE, ISBN) VALUES (0, " + literal(title) + ", " + literal(isbn) + ")");
    return scalarInt("SELECT MAX(IDNO) FROM LIBRARY");
  }
  // An explicit id keeps hand-made copies clear of the ids the generator gives moved copies, as in
  // ATakenCodeMovesOnToTheNextFreeCandidate.
  void addCopy(int idno, const std::string& barcode, int id = 0) {
    execute(folder.libraryDb(), "INSERT INTO LIB_COPIES (ID, IDNO, BARCODE) VALUES (" + std::to_string(id) + ", " +
                                    std::to_string(idno) + ", " + orNull(barcode) + ")");
  }

  Outcome move(int id, const Options& o = {}) {
    // The counters start at 10, 20 and 30 and are reduced afterwards, so a call that reset them
    // instead of adding to them would show. One new item takes items from 10 to 11, a difference
    // of 1.
    Outcome out{false, 10, 20, 30};  // counters carried in from earlier calls
    out.written = module->ExecMoveNewItem(out.items, out.copies, out.barcodes, id, o.ibc, o.mode, o.isbn, o.title,
                                          "MODEL", "MODEL_NR", o.prefix, o.length, o.suffix);
    out.items -= 10;
    out.copies -= 20;
    out.barcodes -= 30;
    return out;
  }

  int scalarInt(const std::string& sql) {
    const auto rows = query(folder.libraryDb(), sql);
    // An empty result or a NULL, such as MAX over an empty table, counts as 0.
    return rows.empty() || data::isNull(rows[0][0]) ? 0 : static_cast<int>(*db::toInt64(rows[0][0]));
  }
  std::vector<std::string> column(const std::string& sql) {
    std::vector<std::string> out;
    for (const auto& row : query(folder.libraryDb(), sql)) out.push_back(data::valueToText(row[0]));
    return out;
  }
  int count(const std::string& table) { return scalarInt("SELECT COUNT(*) FROM " + table); }

  std::unique_ptr<methods::TServerMethods1> module;
};

void expectOutcome(const Outcome& got, bool written, int items, int copies, int barcodes) {
  EXPECT_EQ(got.written, written);
  EXPECT_EQ(got.items, items);
  EXPECT_EQ(got.copies, copies);
  EXPECT_EQ(got.barcodes, barcodes);
}

TEST_F(NewItemTransferTest, AddCopyModesDecideBetweenTheMatchAndANewItem) {
  struct Case {
    int mode;
    std::string isbn;
    bool written;
    int newItems;
  };
  const std::vector<Case> cases = {
      {0, "978-1", true, 0},    // the copy joins the first matching item
      {5, "978-1", true, 0},    // any other mode does the same
      {1, "978-1", true, 1},    // always a new item
      {2, "978-1", false, 0},   // a match: nothing at all
      {2, "978-2", true, 1},    // no match: a new item
      {0, "", true, 1},         // an empty ISBN never matches
      {2, "", true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode) + " isbn " + c.isbn);
    execute(folder.libraryDb(), "DELETE FROM LIB_COPIES");
    execute(folder.libraryDb(), "DELETE FROM LIBRARY");
    // Two items share title and ISBN, so a copy that joins a match must join the first one, which
    // is checked below.
    const int first = addItem("Dune", "978-1");
    addItem("Dune", "978-1");
    const int id = addNew({"Dune", c.isbn, "", "", "Shelf A"});

    // A written move adds one copy and, since the row has no barcode, one generated barcode.
    expectOutcome(move(id, {c.mode}), c.written, c.newItems, c.written ? 1 : 0, c.written ? 1 : 0);
    EXPECT_EQ(count("LIBRARY"), 2 + c.newItems);
    EXPECT_EQ(count("LIB_COPIES"), c.written ? 1 : 0);
    if (c.written && c.newItems == 0) {
      EXPECT_EQ(scalarInt("SELECT IDNO FROM LIB_COPIES"), first);
    }
  }
}

TEST_F(NewItemTransferTest, ANewItemTakesTheRowsValuesAndTheCopyTheValuesAfterTheBarcode) {
  const int id = addNew({"O'Brien; -- /* notes */", "978-3", "", "INVENTORY", "Shelf B"});
  {
    db::SqlConnection conn;
    // PUB_YEAR and a 64 KiB SUMMARY are set through a parameterised statement, to see a year and
    // long text carried into the new item.
    conn.setParams({{"Database", folder.libraryDb().string()}, {"User_Name", "SYSDBA"}, {"ServerCharSet", "UTF8"}});
    conn.execute("UPDATE LIBRARY_NEW SET PUB_YEAR = 1999, SUMMARY = ? WHERE ID = ?",
                 {std::string(64 * 1024, 's'), std::int32_t{id}});
  }
  // One item, one copy, and a generated barcode, since the row's barcode is empty.
  expectOutcome(move(id), true, 1, 1, 1);

  const auto item = query(folder.libraryDb(), "SELECT IDNO, TITLE, ISBN, AUTHOR, PUB_YEAR, SUMMARY FROM LIBRARY");
  ASSERT_EQ(item.size(), 1u);
  EXPECT_EQ(item[0][1], Value(std::string("O'Brien; -- /* notes */")));
  EXPECT_EQ(item[0][2], Value(std::string("978-3")));
  EXPECT_EQ(item[0][3], Value(std::string("An Author")));
  EXPECT_EQ(item[0][4], Value(std::int32_t{1999}));
  EXPECT_EQ(data::valueToText(item[0][5]).size(), 64u * 1024);

  const auto copy = query(folder.libraryDb(), "SELECT IDNO, ITEM_TYPE, LOCATION, COPY_STATUS FROM LIB_COPIES");
  ASSERT_EQ(copy.size(), 1u);
  // The copy points at the new item.
  EXPECT_EQ(copy[0][0], item[0][0]);
  EXPECT_EQ(copy[0][1], Value(std::string("INVENTORY")));
  EXPECT_EQ(copy[0][2], Value(std::string("Shelf B")));
  EXPECT_EQ(copy[0][3], Value(std::string("AVAILABLE")));  // a column the row lacks keeps its default
  // The row itself stays.
  EXPECT_EQ(count("LIBRARY_NEW"), 1);

  // A second copy of the same title and ISBN finds the item, quote and all.
  const int again = addNew({"O'Brien; -- /* notes */", "978-3", "", "", ""});
  expectOutcome(move(again), true, 0, 1, 1);
  EXPECT_EQ(count("LIBRARY"), 1);
}

TEST_F(NewItemTransferTest, CopyKindIsOneOfTheKnownOnesWhereRowsCarryAQuantity) {
  struct Case {
    std::string given, stored;
  };
  // Only INVENTORY and CONSUMABLE in capitals are kept; an empty, lower-case or unknown kind is
  // stored as UNIQUE.
  for (const Case& c : std::vector<Case>{{"", "UNIQUE"}, {"INVENTORY", "INVENTORY"}, {"CONSUMABLE", "CONSUMABLE"},
                                         {"inventory", "UNIQUE"}, {"BOOK", "UNIQUE"}}) {
    SCOPED_TRACE(c.given);
    execute(folder.libraryDb(), "DELETE FROM LIB_COPIES");
    ASSERT_TRUE(move(addNew({"T", "", "", c.given, ""})).written);
    EXPECT_EQ(column("SELECT ITEM_TYPE FROM LIB_COPIES"), std::vector<std::string>{c.stored});
  }
  // Without TOTAL_QTY in the new rows any kind is copied as it is.
  execute(folder.libraryDb(), "ALTER TABLE LIBRARY_NEW DROP TOTAL_QTY");
  execute(folder.libraryDb(), "DELETE FROM LIB_COPIES");
  ASSERT_TRUE(move(addNew({"T", "", "", "BOOK", ""})).written);
  EXPECT_EQ(column("SELECT ITEM_TYPE FROM LIB_COPIES"), std::vector<std::string>{"BOOK"});
}

TEST_F(NewItemTransferTest, ARowsBarcodeIsKeptWhileFreeElseEveryCopyWithoutOneGetsAGeneratedOne) {
  const int idno = addItem("Emma", "978-4");
  // A barcode nobody holds: kept, nothing generated.
  expectOutcome(move(addNew({"Emma", "978-4", "B-1", "", ""})), true, 0, 1, 0);
  EXPECT_EQ(column("SELECT BARCODE FROM LIB_COPIES"), std::vector<std::string>{"B-1"});

  // The same barcode again is taken: the new copy gets a generated one, and
  // so do the item's two older copies without a barcode.
  addCopy(idno, "");
  addCopy(idno, "");
  // Options {0, "E", 4} mean mode 0, prefix E and 4 digits. The barcodes counter rises by 3: one
  // for the new copy and one for each older copy without a barcode.
  expectOutcome(move(addNew({"Emma", "978-4", "B-1", "", ""}), {0, "E", 4}), true, 0, 1, 3);
  const auto copies = query(folder.libraryDb(), "SELECT ID, BARCODE, COPY_NOTES, PRINT_C FROM LIB_COPIES ORDER BY ID");
  ASSERT_EQ(copies.size(), 4u);
  EXPECT_EQ(copies[0][1], Value(std::string("B-1")));
  for (std::size_t i = 1; i < copies.size(); ++i) {
    char expected[16];
    // A generated code is the prefix followed by the copy's ID padded to 4 digits, so ID 7 gives
    // E0007.
    std::snprintf(expected, sizeof expected, "E%04d", static_cast<int>(*db::toInt64(copies[i][0])));
    EXPECT_EQ(copies[i][1], Value(std::string(expected)));
    // Each copy that was given a code is noted and flagged Y in PRINT_C.
    EXPECT_EQ(copies[i][2], Value(std::string("new barcode")));
    EXPECT_EQ(copies[i][3], Value(std::string("Y")));
  }
}

TEST_F(NewItemTransferTest, ATakenCodeMovesOnToTheNextFreeCandidate) {
  const int idno = addItem("Ulysses", "978-5");
  // With the prefix ABC and 5 digits, the first candidate for copy 123 is ABC00123.
  execute(folder.libraryDb(), "SET GENERATOR LIB_COPIES_GEN TO 122");  // the new copy will be 123
  int holder = 9000;
  // The taken codes follow the candidates in turn: ABC00123, then 9BC00123 and 99C00123 with
  // leading characters replaced by 9, then 99C001230 with a digit appended. The first free one,
  // 99C001231, is stored.
  for (const char* taken : {"ABC00123", "9BC00123", "99C00123", "99C001230"}) addCopy(idno, taken, ++holder);
  expectOutcome(move(addNew({"Ulysses", "978-5", "", "", ""}), {0, "ABC", 5}), true, 0, 1, 1);
  EXPECT_EQ(column("SELECT BARCODE FROM LIB_COPIES WHERE ID = 123"), std::vector<std::string>{"99C001231"});

  // With the suffix on: the chosen code, "-" and three digits.
  execute(folder.libraryDb(), "SET GENERATOR LIB_COPIES_GEN TO 200");
  // With the suffix on, the code is ABC00201 followed by '-' and three digits.
  ASSERT_TRUE(move(addNew({"Ulysses", "978-5", "", "", ""}), {0, "ABC", 5, true}).written);
  const std::string suffixed = column("SELECT BARCODE FROM LIB_COPIES WHERE ID = 201").at(0);
  EXPECT_TRUE(std::regex_match(suffixed, std::regex("ABC00201-[0-9]{3}"))) << suffixed;
}

TEST_F(NewItemTransferTest, ABarcodeThatCannotBeMadeWritesNothing) {
  const int idno = addItem("Ulysses", "978-5");
  // Every candidate of copy 124's code taken.
  execute(folder.libraryDb(), "SET GENERATOR LIB_COPIES_GEN TO 123");
  // With prefix X and 3 digits, copy 124 starts at X124. The block takes X124, 9124, 9924 and 9924
  // followed by each number from 0 to 999, so no candidate is left and the move writes nothing.
  execute(folder.libraryDb(),
          "EXECUTE BLOCK AS DECLARE I INTEGER = 0; BEGIN"
          " INSERT INTO LIB_COPIES (ID, IDNO, BARCODE) VALUES (10001, " + std::to_string(idno) + ", 'X124');"
          " INSERT INTO LIB_COPIES (ID, IDNO, BARCODE) VALUES (10002, " + std::to_string(idno) + ", '9124');"
          " INSERT INTO LIB_COPIES (ID, IDNO, BARCODE) VALUES (10003, " + std::to_string(idno) + ", '9924');"
          " WHILE (I < 1000) DO BEGIN"
          "  INSERT INTO LIB_COPIES (ID, IDNO, BARCODE) VALUES (20000 + :I, " + std::to_string(idno) + ", '9924' || :I);"
          "  I = I + 1; END END");
  const int before = count("LIB_COPIES");
  const int id = addNew({"Ulysses", "978-5", "", "", ""});
  expectOutcome(move(id, {0, "X", 3}), false, 0, 0, 0);
  // A prefix too long for the barcode column, with quotes and comment marks.
  expectOutcome(move(id, {1, "'; DELETE FROM LIB_COPIES; --" + std::string(64 * 1024, 'x'), 3}), false, 0, 0, 0);
  EXPECT_EQ(count("LIB_COPIES"), before);
  EXPECT_EQ(count("LIBRARY"), 1);  // the new item of mode 1 went with its copy
}

TEST_F(NewItemTransferTest, HostileValuesAreStoredAsTheyAre) {
  const std::string prefix = "'\";--/*";
  // A prefix of quotes and comment marks is stored as the start of the barcode, and exactly one
  // copy results.
  expectOutcome(move(addNew({"Title", "", "", "", ""}), {0, prefix, 2}), true, 1, 1, 1);
  const std::string barcode = column("SELECT BARCODE FROM LIB_COPIES").at(0);
  EXPECT_TRUE(barcode.starts_with(prefix)) << barcode;
  EXPECT_EQ(count("LIB_COPIES"), 1);
}

TEST_F(NewItemTransferTest, ColumnNamesMustNameColumnsOfTheTables) {
  const int id = addNew({"Dune", "978-1", "", "", ""});
  struct Case {
    std::string ibc, isbn, title;
  };
  const std::vector<Case> bad = {
      {"NOPE", "ISBN", "TITLE"},
      {"BARCODE", "ISBN", "NO_TITLE"},
      {"BARCODE", "ISBN='x' OR 1=1 --", "TITLE"},
      {"BARCODE\" = 'x'; --", "ISBN", "TITLE"},
      {"\"BARCODE\"", "ISBN", "TITLE"},
      {"BARCODE", "ISBN", "TITLE; DROP TABLE LIBRARY"},
      {"BARCODE", "ISBN", std::string(64 * 1024, 'T')},
      {"BARCODE", "LOCATION", "TITLE"},  // a column of the new rows, not of LIBRARY
      {"SUBTITLE", "ISBN", "TITLE"},     // a column of the new rows, not of the copies
      {"", "ISBN", "TITLE"},
  };
  // Each bad name must throw a DbError saying the column does not exist, and nothing may be
  // written. SQL fragments, quoted names, the empty name, a 64 KiB name and columns of only one of
  // the tables all fail the same way.
  for (const Case& c : bad) {
    SCOPED_TRACE(c.ibc.substr(0, 40) + " / " + c.isbn.substr(0, 40) + " / " + c.title.substr(0, 40));
    Options o;
    o.ibc = c.ibc;
    o.isbn = c.isbn;
    o.title = c.title;
    try {
      move(id, o);
      ADD_FAILURE() << "a name that is no column must fail the call";
    } catch (const db::DbError& e) {
      EXPECT_NE(std::string(e.what()).find("does not exist"), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(count("LIBRARY"), 0);
  EXPECT_EQ(count("LIB_COPIES"), 0);

  // Names in another case name the same columns.
  Options lower;
  lower.ibc = "barcode";
  lower.isbn = "Isbn";
  lower.title = "title";
  expectOutcome(move(id, lower), true, 1, 1, 1);
}

TEST_F(NewItemTransferTest, NoRowWithTheKeyWritesNothing) {
  // No LIBRARY_NEW row has key 4711, so the call returns false with zero counts and writes
  // nothing.
  expectOutcome(move(4711), false, 0, 0, 0);
  EXPECT_EQ(count("LIBRARY"), 0);
  EXPECT_EQ(count("LIB_COPIES"), 0);
}

TEST_F(NewItemTransferTest, AValueTheDatabaseRefusesWritesNothing) {
  // A barcode longer than the copies' column: the copy cannot be written,
  // and the new item made for it goes too.
  execute(folder.libraryDb(), "ALTER TABLE LIBRARY_NEW ALTER BARCODE TYPE VARCHAR(80)");
  const int id = addNew({"Long", "", std::string(60, 'B'), "", ""});
  expectOutcome(move(id), false, 0, 0, 0);
  EXPECT_EQ(count("LIBRARY"), 0);
  EXPECT_EQ(count("LIB_COPIES"), 0);
}

}  // namespace
}  // namespace ostrel::test
