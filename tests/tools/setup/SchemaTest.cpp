#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "tests/support/ProgramFolder.h"
#include "tests/tools/setup/SetupTestHelpers.h"

namespace fs = std::filesystem;

namespace ostrel::setup {
namespace {

using test::column;
using test::openDatabase;
using test::scalar;

using Names = std::set<std::string>;

const Names kLibraryTables = {"LIBRARY", "LIB_COPIES",    "LIBRARY_NEW", "LIBRARY_LOST", "BORROWERS",
                              "BORROWERS_NEW", "BORROWERS_OLD", "LOAN", "OLD_LOANS", "RESERVE",
                              "FINES", "DBS", "OPTIONS", "LOG"};

Names withSuffix(const Names& tables, const std::string& suffix) {
  Names out;
  for (const std::string& t : tables) out.insert(t + suffix);
  return out;
}

Names asSet(const std::vector<std::string>& v) { return Names(v.begin(), v.end()); }

Names userTables(FirebirdAttachment& db) {
  return asSet(column(db,
                      "SELECT TRIM(RDB$RELATION_NAME) FROM RDB$RELATIONS "
                      "WHERE COALESCE(RDB$SYSTEM_FLAG, 0) = 0 AND RDB$VIEW_BLR IS NULL"));
}

Names userGenerators(FirebirdAttachment& db) {
  return asSet(column(db, "SELECT TRIM(RDB$GENERATOR_NAME) FROM RDB$GENERATORS WHERE COALESCE(RDB$SYSTEM_FLAG, 0) = 0"));
}

std::vector<std::string> columnsOf(FirebirdAttachment& db, const std::string& table) {
  return column(db, "SELECT TRIM(RDB$FIELD_NAME) FROM RDB$RELATION_FIELDS WHERE RDB$RELATION_NAME = '" + table +
                        "' ORDER BY RDB$FIELD_POSITION");
}

bool hasAll(const std::vector<std::string>& columns, const std::vector<std::string>& wanted) {
  for (const std::string& w : wanted)
    if (std::find(columns.begin(), columns.end(), w) == columns.end()) return false;
  return true;
}

TEST(SchemaTest, EveryDatabaseHoldsItsTablesAndGenerators) {
  test::ProgramFolder folder;
  const auto& p = folder.paths();
  struct Expected {
    fs::path file;
    Names tables;
  } databases[] = {
      {p.libraryDb(), kLibraryTables},
      {p.blankDb(), kLibraryTables},
      {p.templateLibraryDb(), kLibraryTables},
      {p.templateBlankDb(), kLibraryTables},
      {p.servlogDb(), {"SESSIONS", "LOG"}},
      {p.usersDb(), {"USERS"}},
      {p.weblogDb(), {"WEBLOG"}},
  };
  for (const Expected& e : databases) {
    SCOPED_TRACE(e.file.string());
    auto db = openDatabase(e.file);
    EXPECT_EQ(userTables(db), e.tables);
    EXPECT_EQ(userGenerators(db), withSuffix(e.tables, "_GEN"));
    EXPECT_EQ(scalar(db, "SELECT TRIM(RDB$CHARACTER_SET_NAME) FROM RDB$DATABASE"), "UTF8");
    EXPECT_EQ(scalar(db, "SELECT MON$PAGE_SIZE FROM MON$DATABASE"), "8192");
    EXPECT_EQ(scalar(db, "SELECT MON$SQL_DIALECT FROM MON$DATABASE"), "3");
  }

  auto library = openDatabase(p.libraryDb());
  EXPECT_EQ(columnsOf(library, "LIBRARY").front(), "IDNO");
  EXPECT_TRUE(hasAll(columnsOf(library, "LIBRARY"), {"TITLE", "AUTHOR", "ISBN", "PUBLISHER", "PUB_YEAR"}));
  EXPECT_TRUE(hasAll(columnsOf(library, "LIB_COPIES"),
                     {"ID", "IDNO", "BARCODE", "COPY_NOTES", "PRINT_C", "ITEM_TYPE"}));
  // The copy's columns follow the barcode column in LIBRARY_NEW.
  const auto newItem = columnsOf(library, "LIBRARY_NEW");
  const auto barcode = std::find(newItem.begin(), newItem.end(), "BARCODE");
  ASSERT_NE(barcode, newItem.end());
  EXPECT_NE(std::find(barcode, newItem.end(), "ITEM_TYPE"), newItem.end());
  EXPECT_NE(std::find(newItem.begin(), barcode, "TITLE"), barcode);
  EXPECT_NE(std::find(newItem.begin(), barcode, "TOTAL_QTY"), barcode);
  EXPECT_TRUE(hasAll(columnsOf(library, "LOAN"), {"RETURNDATE", "DUEDATE", "LOANDATE", "BORROWER_ID"}));
  EXPECT_TRUE(hasAll(columnsOf(library, "BORROWERS"), {"LAST_NAME", "FIRST_NAME", "ADDRESS", "CARD_NO"}));
  EXPECT_TRUE(hasAll(columnsOf(library, "DBS"), {"DB_NAME", "DB_FILE"}));
  EXPECT_TRUE(hasAll(columnsOf(library, "OPTIONS"), {"ADMIN_ID", "ADMIN_PASS", "IO_ID", "IO_PASS", "ADD_ID",
                                                     "ADD_PASS", "SEARCH_ID", "SEARCH_PASS"}));
  EXPECT_TRUE(hasAll(columnsOf(library, "LOG"),
                     {"TIME_ADDED", "PCNAME", "IPADDRESS", "OPERATION", "TABLE_NAME", "NOTES"}));

  // The session log ships without ACCOUNTID (the server adds it), in the
  // column order the monitor's grids size by position.
  auto servlog = openDatabase(p.servlogDb());
  EXPECT_EQ(columnsOf(servlog, "SESSIONS"), (std::vector<std::string>{"ID", "SESSIONID", "IPADDR", "USERID",
                                                                      "PROGRAM", "STARTDATE", "STARTTIME", "CANCEL"}));
  EXPECT_EQ(columnsOf(servlog, "LOG"),
            (std::vector<std::string>{"ID", "SESSIONID", "IPADDR", "USERID", "PROGRAM", "STARTDATE", "STARTTIME",
                                      "ENDDATE", "ENDTIME", "NOTE"}));
}

TEST(SchemaTest, LibraryKeysAreGeneratedForZeroOrNull) {
  test::ProgramFolder folder;
  auto db = openDatabase(folder.libraryDb());

  // Items inserted with "0" (as text) or without a key get rising IDNOs.
  db.execute("INSERT INTO LIBRARY (IDNO, TITLE) VALUES ('0', 'new_17')");
  db.execute("INSERT INTO LIBRARY (TITLE) VALUES ('second')");
  const int first = std::stoi(scalar(db, "SELECT IDNO FROM LIBRARY WHERE TITLE = 'new_17'"));
  const int second = std::stoi(scalar(db, "SELECT IDNO FROM LIBRARY WHERE TITLE = 'second'"));
  EXPECT_GT(first, 0);
  EXPECT_GT(second, first);

  // Copies inserted with 0 get distinct IDs; an explicit ID is kept.
  for (int i = 0; i < 2; ++i)
    db.execute("INSERT INTO LIB_COPIES (ID, IDNO, BARCODE) VALUES (0, ?, '')", {std::to_string(first)});
  db.execute("INSERT INTO LIB_COPIES (ID, IDNO) VALUES (500, ?)", {std::to_string(first)});
  const auto ids = column(db, "SELECT ID FROM LIB_COPIES ORDER BY ID");
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_GT(std::stoi(ids[0]), 0);
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_EQ(ids[2], "500");
  EXPECT_EQ(scalar(db, "SELECT ITEM_TYPE FROM LIB_COPIES WHERE ID = 500"), "UNIQUE");

  // Every other table assigns its ID the same way.
  for (const char* table : {"LIBRARY_NEW", "LIBRARY_LOST", "BORROWERS", "BORROWERS_NEW", "BORROWERS_OLD", "LOAN",
                            "OLD_LOANS", "RESERVE", "FINES", "DBS", "OPTIONS", "LOG"}) {
    SCOPED_TRACE(table);
    db.execute(std::string("INSERT INTO ") + table + " (ID) VALUES (0)");
    EXPECT_EQ(scalar(db, std::string("SELECT COUNT(*) FROM ") + table + " WHERE ID IS NULL OR ID <= 0"), "0");
  }
  EXPECT_EQ(scalar(db, "SELECT COUNT(DISTINCT ID) FROM OPTIONS"), "2");
}

TEST(SchemaTest, TheServersOwnLibraryStatementsRun) {
  test::ProgramFolder folder;
  auto db = openDatabase(folder.libraryDb());

  // Loan counts: open loans, and open loans due before a 'M/dd/yyyy' date.
  db.execute("INSERT INTO LOAN (ID, DUEDATE) VALUES (0, '9/04/2022')");
  db.execute("INSERT INTO LOAN (ID, DUEDATE) VALUES (0, '9/05/2022')");
  db.execute("INSERT INTO LOAN (ID, DUEDATE, RETURNDATE) VALUES (0, '9/01/2022', '9/02/2022')");
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM LOAN WHERE RETURNDATE IS NULL"), "2");
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM LOAN WHERE RETURNDATE IS NULL AND DUEDATE<'9/05/2022'"), "1");

  // A generator named after its table can be set and read back.
  db.execute("SET GENERATOR LIBRARY_GEN TO 100;");
  EXPECT_EQ(scalar(db, "SELECT GEN_ID(LIBRARY_GEN, 0) FROM RDB$DATABASE"), "100");
  db.execute("INSERT INTO LIBRARY (IDNO, TITLE) VALUES ('0', 'after reset')");
  EXPECT_EQ(scalar(db, "SELECT IDNO FROM LIBRARY WHERE TITLE = 'after reset'"), "101");

  // Library list and library log rows as the server writes them.
  db.execute("INSERT INTO DBS (DB_NAME, DB_FILE) VALUES('Branch', 'db3.fdb')");
  db.execute(
      "INSERT INTO LOG (TIME_ADDED, PCNAME, IPADDRESS, OPERATION, TABLE_NAME, NOTES) VALUES('09:05', 'host', "
      "'localhost', 'Backup', 'db.fdb', '/srv/lib/db/db.fdb to /srv/lib/backup/db_20250109.fdb')");
  EXPECT_EQ(scalar(db, "SELECT OPERATION || ' ' || TIME_ADDED FROM LOG WHERE ID > 0"), "Backup 09:05");

  // Text columns keep UTF-8 letters.
  db.execute("UPDATE LIBRARY SET TITLE = ? WHERE IDNO = 101", {std::string("Zoë Ærø Þór")});
  EXPECT_EQ(scalar(db, "SELECT TITLE FROM LIBRARY WHERE IDNO = 101"), "Zoë Ærø Þór");

  // The field lists read every library table of the blank library.
  auto blank = openDatabase(folder.blankDb());
  for (const char* table : {"BORROWERS", "BORROWERS_NEW", "BORROWERS_OLD", "FINES", "LIBRARY", "LIBRARY_LOST",
                            "LIBRARY_NEW", "LIB_COPIES", "LOAN", "OLD_LOANS", "RESERVE"}) {
    EXPECT_TRUE(blank.query(std::string("SELECT * FROM ") + table + " ROWS 0").empty()) << table;
  }
}

}  // namespace
}  // namespace ostrel::setup
