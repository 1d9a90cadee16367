// Statistics, field lists and generators: counts of the selected library,
// the column names of its tables and of the blank library, and reading or
// setting a generator. Database errors reach the client, except where a
// generator's value cannot be read.

#include <charconv>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "platform/text/LogText.h"
#include "platform/db/DbError.h"
#include "platform/db/UpdateStatements.h"
#include "platform/db/ValueConversion.h"
#include "server/core/ServerGlobals.h"
#include "server/methods/ServerMethodsUnit1.h"
#include "server/core/TextRoutines.h"

namespace ostrel::methods {

namespace {

// The tables of the field lists, each after its tag line.
struct TaggedTable {
  const char* tag;
  const char* table;
};
constexpr TaggedTable kFieldListTables[] = {
    {"<B>", kTableBorrowers},    {"<BN>", kTableBorrowersNew}, {"<BO>", kTableBorrowersOld},
    {"<F>", kTableFines},        {"<L>", kTableLibrary},       {"<LL>", kTableLibraryLost},
    {"<LN>", kTableLibraryNew},  {"<LC>", kTableLibCopies},    {"<LO>", kTableLoan},
    {"<OL>", kTableOldLoans},    {"<R>", kTableReserve},
};

constexpr const char* kCrLf = "\r\n";
// Generator names of the database are shorter than this.
constexpr std::size_t kMaxGeneratorNameBytes = 63;

// A 32-bit decimal number with an optional sign, nothing else.
std::optional<std::int32_t> parseInteger(const std::string& text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::int32_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// `date` as a date literal of the database: DATE '2022-09-05'.
std::string dateLiteral(const data::Date& date) {
  char text[32];
  std::snprintf(text, sizeof text, "DATE '%04d-%02d-%02d'", date.year, date.month, date.day);
  return text;
}

std::string columnNames(const db::ClientDataSet& dataSet) {
  std::string lines;
  for (const data::FieldDef& field : dataSet.fieldDefs()) lines += field.name + kCrLf;
  return lines;
}

}  // namespace

int TServerMethods1::countRows(const std::string& sql) {
  ClientDataSet1.close();
  try {
    if (IsTavenorHosted) SQLConnection1.close();
    SQLDataSet1.close();
    SQLDataSet1.setCommandText(sql);
    SQLDataSet1.setParams({});
    SQLDataSet1.open();
  } catch (const std::exception&) {
    // Opening the client dataset runs the statement again and raises it.
  }
  ClientDataSet1.open();
  ClientDataSet1.first();
  if (ClientDataSet1.eof() || ClientDataSet1.fieldCount() == 0) return 0;
  const std::optional<std::int64_t> count = db::toInt64(ClientDataSet1.field(0).value);
  if (!count) throw db::DbError("The count is not an integer.");
  return static_cast<int>(*count);
}

void TServerMethods1::GetMainStats(int& totItems, int& totCopies, int& totPatrons, int& totLoanedOut,
                                   int& totOverdue) {
  const std::string count = "SELECT COUNT(*) FROM ";
  const std::string open = std::string(" WHERE ") + "RETURNDATE" + " IS NULL";
  totItems = countRows(count + kTableLibrary);
  totCopies = countRows(count + kTableLibCopies);
  totPatrons = countRows(count + kTableBorrowers);
  totLoanedOut = countRows(count + kTableLoan + open);
  // Today's date goes into the text as a date literal (yyyy-mm-dd), so no
  // date format decides which loans are overdue, and the statement stays
  // whole in the dataset: a later fetch through its provider runs it again
  // as it stands, and the client's next statement finds no value bound.
  totOverdue = countRows(count + kTableLoan + open + " AND " + "DUEDATE" + " < " + dateLiteral(NowLocal().date));
}

void TServerMethods1::GetTableFieldNames(std::string& blankTblFields, std::string& dbTblFields) {
  blankTblFields.clear();
  dbTblFields.clear();
  std::string blank;
  for (const TaggedTable& t : kFieldListTables) {
    blank += std::string(t.tag) + kCrLf;
    BlankClientDataSet.close();
    ExecSQLBlank(std::string("SELECT * FROM ") + t.table + " ROWS 0");
    BlankClientDataSet.open();
    blank += columnNames(BlankClientDataSet);
  }
  BlankClientDataSet.close();

  std::string library;
  for (const TaggedTable& t : kFieldListTables) {
    library += std::string(t.tag) + kCrLf;
    ClientDataSet1.close();
    ExecSQL(std::string("SELECT * FROM ") + t.table + " ROWS 0");
    ClientDataSet1.open();
    library += columnNames(ClientDataSet1);
  }
  ClientDataSet1.close();
  // Both lists reach the client only when both could be read.
  blankTblFields = std::move(blank);
  dbTblFields = std::move(library);
}

std::string TServerMethods1::userGeneratorName(const std::string& name) {
  // The exact name first, else one that differs only in ASCII case (as an
  // unquoted name in a statement would).
  if (name.size() > kMaxGeneratorNameBytes) return {};  // longer than any name the database keeps
  db::SqlDataSet lookup(&SQLConnection1);
  lookup.setCommandText(
      "SELECT TRIM(RDB$GENERATOR_NAME) FROM RDB$GENERATORS"
      " WHERE COALESCE(RDB$SYSTEM_FLAG, 0) = 0 AND UPPER(TRIM(RDB$GENERATOR_NAME)) = UPPER(CAST(? AS VARCHAR(" +
      std::to_string(kMaxGeneratorNameBytes) + "))) ORDER BY 1");
  lookup.setParams({name});
  lookup.open();
  std::string found;
  for (const data::Row& row : lookup.rows()) {
    const std::string candidate = data::valueToText(row.at(0));
    if (candidate == name) return candidate;
    if (found.empty()) found = candidate;
  }
  return found;
}

std::string TServerMethods1::ResetId(const std::string& gen, const std::string& /*db: always the selected library*/,
                                     const std::string& val) {
  std::string result;
  const std::int32_t n = val.empty() ? -1 : parseInteger(val).value_or(-1);
  std::string name = gen;
  if (name.find("_GEN") == std::string::npos) name += "_GEN";
  SQLDataSet1.close();

  // Only a generator of the database's own (no system one) is read or set;
  // its name is quoted as an identifier.
  std::string generator;
  try {
    generator = userGeneratorName(name);
  } catch (const std::exception&) {
    if (n >= 0) throw;
    return result;  // a value that cannot be read gives no result
  }
  if (n >= 0) {
    if (generator.empty()) throw db::DbError("Generator " + text::quotedForLog(name) + " does not exist.");
    SQLConnection1.executeDirect("SET GENERATOR " + db::quoteIdentifier(generator) + " TO " + std::to_string(n));
  }
  if (generator.empty()) return result;

  try {
    SQLDataSet1.setParams({});
    SQLDataSet1.setCommandText("SELECT GEN_ID(" + db::quoteIdentifier(generator) + ", 0) FROM RDB$DATABASE");
    SQLDataSet1.open();
    const std::vector<data::Row>& rows = SQLDataSet1.rows();
    if (!rows.empty() && !rows.front().empty()) result = data::valueToText(rows.front().front());
  } catch (const std::exception&) {
    // Dropped: the result stays empty.
  }
  SQLDataSet1.close();
  return result;
}

}  // namespace ostrel::methods
