#include "server/methods/NewItemTransfer.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <vector>

#include "platform/text/LogText.h"
#include "platform/db/DbError.h"
#include "platform/db/FirebirdClient.h"
#include "platform/db/ParamList.h"
#include "platform/db/SqlTransaction.h"
#include "platform/db/Transaction.h"
#include "platform/db/UpdateStatements.h"
#include "platform/db/ValueConversion.h"
#include "platform/text/Utf8.h"
#include "server/methods/CopyBarcode.h"
#include "server/core/ServerGlobals.h"

namespace ostrel::methods {

namespace {

using db::DbError;
using data::FieldDef;
using data::Value;

constexpr const char* kNewBarcodeNote = "new barcode";
constexpr const char* kPrintMark = "Y";
constexpr const char* kDefaultItemType = "UNIQUE";
// Fresh suffixes drawn at once, and how many such draws are made, before a
// suffixed barcode counts as impossible to make.
constexpr int kSuffixDraws = 10;
constexpr int kSuffixRounds = 3;
// The longest text any column of the database holds: no barcode longer
// than this can be stored, whatever the barcode column's type.
constexpr std::size_t kMaxStoredChars = 32765;
// How long a transfer waits for the one before it, which another process
// may be running on the same library, before it gives up unwritten.
constexpr int kTransferLockTimeoutSeconds = 30;

// Raised when the transfer is given up without writing anything.
struct NotWritten {};

std::string quote(const std::string& name) { return db::quoteIdentifier(name); }

// The one of `columns` that `name` names: the same text, else the same
// text in another ASCII case (as an unquoted name in a statement would);
// empty when none.
std::string findColumn(const std::vector<std::string>& columns, const std::string& name) {
  for (const std::string& c : columns)
    if (c == name) return c;
  for (const std::string& c : columns)
    if (db::sameName(c, name)) return c;
  return {};
}

int findField(const std::vector<FieldDef>& fields, const std::string& name) {
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (db::sameName(fields[i].name, name)) return static_cast<int>(i);
  return -1;
}

// Index of a column known to be there; DbError when the table changed
// under the transfer.
std::size_t indexOf(const std::vector<FieldDef>& fields, const std::string& name) {
  const int i = findField(fields, name);
  if (i < 0) throw DbError("Column " + text::quotedForLog(name) + " is missing.");
  return static_cast<std::size_t>(i);
}

bool isText(const FieldDef& def) {
  return def.type == data::FieldType::String || def.type == data::FieldType::FixedChar ||
         def.type == data::FieldType::WideString;
}

// Whether text can be compared with and stored in a column of `def`.
bool fitsColumn(const std::string& text, const FieldDef& def) {
  return !isText(def) || def.size <= 0 || characterCount(text) <= static_cast<std::size_t>(def.size);
}

std::int32_t integerOf(const Value& value, const char* what) {
  const std::optional<std::int64_t> n = db::toInt64(value);
  if (!n) throw DbError(std::string("The database returned no ") + what + ".");
  return static_cast<std::int32_t>(*n);
}

std::string placeholders(std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += i == 0 ? "?" : ", ?";
  return text;
}

std::mt19937& randomSource() {
  thread_local std::mt19937 source{std::random_device{}()};
  return source;
}

// Values for the columns of a row about to be inserted, by column: a later
// value for a column replaces an earlier one.
class RowValues {
 public:
  explicit RowValues(const std::vector<FieldDef>& fields) : fields_(fields) {}

  // Sets the column named `name` when the table has it and the value can
  // be converted to its kind; otherwise does nothing, as a field that
  // cannot take a value is skipped.
  void assign(const std::string& name, const Value& value) {
    const int i = findField(fields_, name);
    if (i < 0) return;
    try {
      values_[i] = db::convertForField(value, fields_[static_cast<std::size_t>(i)]);
    } catch (const DbError&) {
    }
  }

  // The non-null values; a column left null gets its default.
  std::vector<db::ColumnValue> columns() const {
    std::vector<db::ColumnValue> out;
    for (const auto& [i, value] : values_)
      if (!data::isNull(value)) out.push_back({fields_[static_cast<std::size_t>(i)].name, value});
    return out;
  }

 private:
  const std::vector<FieldDef>& fields_;
  std::map<int, Value> values_;
};

class Transfer {
 public:
  Transfer(db::SqlTransaction& tra, const TransferRequest& request) : tra_(tra), request_(request) {}

  TransferResult run();

 private:
  bool lockLibrary();
  void resolveColumns();
  std::vector<FieldDef> tableFields(const char* table);
  std::string requireField(const std::vector<FieldDef>& fields, const char* table, const char* name);
  // Runs a statement that writes; a refusal by the database gives up the
  // transfer, a lost connection reaches the caller.
  db::StatementResult write(const db::BoundStatement& statement);
  bool barcodeInUse(const std::string& barcode);
  std::optional<std::int32_t> matchingItem(const data::Row& row, const std::vector<FieldDef>& fields);
  std::int32_t insertItem(const data::Row& row, const std::vector<FieldDef>& fields);
  void insertCopy(const data::Row& row, const std::vector<FieldDef>& fields, std::int32_t idno, const std::string& bc);
  void generateBarcodes(std::int32_t idno);
  std::optional<std::string> makeCopyBarcode(std::int32_t copyId);
  std::vector<std::pair<std::string, std::int32_t>> holders(const std::vector<std::string>& codes);

  db::SqlTransaction& tra_;
  const TransferRequest& request_;
  TransferCounts counts_;
  // Real names of the client's columns, per table.
  std::string barcodeNew_, barcodeCopies_, isbnNew_, isbnLibrary_, titleNew_, titleLibrary_;
  std::vector<FieldDef> libraryFields_;
  std::vector<FieldDef> copyFields_;
  std::string copyId_, copyIdno_, copyNotes_, printMark_;
  FieldDef barcodeDef_;
};

// Transfers of one library take turns through a lock the database holds,
// so that they also take turns across every server process on the
// library: the row of OPTIONS, locked until this transaction ends. Read
// committed, each statement afterwards sees what the transfer before
// committed. False when the lock cannot be had within the timeout.
bool Transfer::lockLibrary() {
  try {
    tra_.run("SELECT " + quote("ID") + " FROM " + quote(kTableOptions) + " WITH LOCK");
    return true;
  } catch (const DbError& e) {
    if (db::fb::isConnectionLost(e)) throw;
    return false;
  }
}

void Transfer::resolveColumns() {
  std::map<std::string, std::vector<std::string>> columns;
  const db::StatementResult r = tra_.run(
      "SELECT TRIM(RDB$RELATION_NAME), TRIM(RDB$FIELD_NAME) FROM RDB$RELATION_FIELDS"
      " WHERE RDB$RELATION_NAME IN (?, ?, ?) ORDER BY RDB$RELATION_NAME, RDB$FIELD_POSITION",
      {std::string(kTableLibraryNew), std::string(kTableLibrary), std::string(kTableLibCopies)});
  for (const data::Row& row : r.rows) columns[data::valueToText(row[0])].push_back(data::valueToText(row[1]));

  auto require = [&](const char* table, const std::string& name) {
    std::string found = findColumn(columns[table], name);
    if (found.empty()) throw DbError("Column " + text::quotedForLog(name) + " does not exist in table " + table + ".");
    return found;
  };
  barcodeNew_ = require(kTableLibraryNew, request_.ibcFldName);
  barcodeCopies_ = require(kTableLibCopies, request_.ibcFldName);
  isbnNew_ = require(kTableLibraryNew, request_.isbnF);
  isbnLibrary_ = require(kTableLibrary, request_.isbnF);
  titleNew_ = require(kTableLibraryNew, request_.titleF);
  titleLibrary_ = require(kTableLibrary, request_.titleF);
}

std::vector<FieldDef> Transfer::tableFields(const char* table) {
  return tra_.describe("SELECT * FROM " + quote(table)).fields;
}

std::string Transfer::requireField(const std::vector<FieldDef>& fields, const char* table, const char* name) {
  const int i = findField(fields, name);
  if (i < 0) throw DbError(std::string("Table ") + table + " has no column " + name + ".");
  return fields[static_cast<std::size_t>(i)].name;
}

db::StatementResult Transfer::write(const db::BoundStatement& statement) {
  try {
    return tra_.run(statement.sql, statement.params);
  } catch (const DbError& e) {
    if (db::fb::isConnectionLost(e)) throw;
    throw NotWritten{};
  }
}

bool Transfer::barcodeInUse(const std::string& barcode) {
  // A code too long for the column is held by no copy.
  if (!fitsColumn(barcode, barcodeDef_)) return false;
  return !tra_.run("SELECT FIRST 1 1 FROM " + quote(kTableLibCopies) + " WHERE " + quote(barcodeCopies_) + " = ?",
                   {barcode})
              .rows.empty();
}

std::optional<std::int32_t> Transfer::matchingItem(const data::Row& row, const std::vector<FieldDef>& fields) {
  const std::string isbn = data::valueToText(row[indexOf(fields, isbnNew_)]);
  const std::string title = data::valueToText(row[indexOf(fields, titleNew_)]);
  // A value too long for its column matches no item.
  const FieldDef& titleDef = libraryFields_[indexOf(libraryFields_, titleLibrary_)];
  const FieldDef& isbnDef = libraryFields_[indexOf(libraryFields_, isbnLibrary_)];
  if (!fitsColumn(title, titleDef) || !fitsColumn(isbn, isbnDef)) return std::nullopt;
  const std::string sql = "SELECT FIRST 1 " + quote("IDNO") + " FROM " + quote(kTableLibrary) + " WHERE " +
                          quote(titleLibrary_) + " = ? AND " + quote(isbnLibrary_) + " = ? ORDER BY 1";
  const db::StatementResult r = tra_.run(sql, {title, isbn});
  if (r.rows.empty()) return std::nullopt;
  return integerOf(r.rows[0][0], "item key");
}

std::int32_t Transfer::insertItem(const data::Row& row, const std::vector<FieldDef>& fields) {
  const std::string idno = requireField(libraryFields_, kTableLibrary, "IDNO");
  RowValues values(libraryFields_);
  // Every value of the new row under the same name, except the key; the
  // database gives the item its key.
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i].name != "IDNO") values.assign(fields[i].name, row[i]);
  std::vector<db::ColumnValue> columns = values.columns();
  columns.insert(columns.begin(), {idno, Value(std::int32_t{0})});
  db::BoundStatement insert = db::insertStatement(kTableLibrary, columns);
  insert.sql += " RETURNING " + quote(idno);
  const db::StatementResult r = write(insert);
  if (r.rows.empty()) throw NotWritten{};
  ++counts_.newItems;
  return integerOf(r.rows[0][0], "item key");
}

void Transfer::insertCopy(const data::Row& row, const std::vector<FieldDef>& fields, std::int32_t idno,
                          const std::string& bc) {
  RowValues values(copyFields_);
  values.assign(copyId_, std::int32_t{0});
  values.assign(copyIdno_, idno);
  if (!bc.empty()) values.assign(barcodeCopies_, bc);
  // The columns after the barcode column hold the copy's values. Where the
  // new rows carry a quantity, the copy's kind is one of the three known.
  const bool withQuantity = findField(fields, "TOTAL_QTY") >= 0;
  const std::size_t after = indexOf(fields, barcodeNew_) + 1;
  for (std::size_t i = after; i < fields.size(); ++i) {
    Value value = row[i];
    if (withQuantity && fields[i].name == "ITEM_TYPE") {
      const std::string kind = data::valueToText(value);
      if (kind != "UNIQUE" && kind != "INVENTORY" && kind != "CONSUMABLE") value = std::string(kDefaultItemType);
    }
    values.assign(fields[i].name, value);
  }
  write(db::insertStatement(kTableLibCopies, values.columns()));
  ++counts_.newCopies;
}

std::vector<std::pair<std::string, std::int32_t>> Transfer::holders(const std::vector<std::string>& codes) {
  std::vector<Value> params(codes.begin(), codes.end());
  const db::StatementResult r =
      tra_.run("SELECT " + quote(barcodeCopies_) + ", " + quote(copyId_) + " FROM " + quote(kTableLibCopies) +
                   " WHERE " + quote(barcodeCopies_) + " IN (" + placeholders(codes.size()) + ")",
               params);
  std::vector<std::pair<std::string, std::int32_t>> out;
  for (const data::Row& row : r.rows) out.emplace_back(data::valueToText(row[0]), integerOf(row[1], "copy key"));
  return out;
}

std::optional<std::string> Transfer::makeCopyBarcode(std::int32_t copyId) {
  if (copyId <= 0) return std::string();
  const std::size_t maxChars = std::min(
      isText(barcodeDef_) && barcodeDef_.size > 0 ? static_cast<std::size_t>(barcodeDef_.size) : SIZE_MAX,
      kMaxStoredChars);
  // Every candidate is at least as long as the code: one that cannot be
  // stored is not made at all, so a long prefix or number length costs
  // no memory.
  // A prefix that is not text makes no code the database would take.
  if (!text::isValidUtf8(request_.ibcPrefix)) return std::nullopt;
  const std::size_t numberChars = request_.ibcLength > 0 ? static_cast<std::size_t>(request_.ibcLength) : 0;
  if (numberChars > maxChars || characterCount(request_.ibcPrefix) > maxChars - numberChars) return std::nullopt;
  const std::string code = request_.ibcPrefix + barcodeNumber(copyId, request_.ibcLength);
  const auto lookup = [this](const std::vector<std::string>& codes) { return holders(codes); };
  std::optional<std::string> free = firstFreeBarcode(barcodeCandidates(code), copyId, maxChars, lookup);
  if (!free || !request_.ibcIsSuffix) return free;

  // The suffixed code is what gets written, so that is what must be free.
  std::uniform_int_distribution<int> draw(0, 998);
  for (int round = 0; round < kSuffixRounds; ++round) {
    std::vector<std::string> suffixed;
    for (int i = 0; i < kSuffixDraws; ++i) {
      char digits[8];
      std::snprintf(digits, sizeof digits, "-%03d", draw(randomSource()));
      if (characterCount(*free) + 4 <= maxChars) suffixed.push_back(*free + digits);
    }
    if (suffixed.empty()) return std::nullopt;
    const auto taken = holders(suffixed);
    for (const std::string& candidate : suffixed) {
      bool held = false;
      for (const auto& [holder, id] : taken) held = held || holder == candidate;
      if (!held) return candidate;
    }
  }
  return std::nullopt;
}

void Transfer::generateBarcodes(std::int32_t idno) {
  // Every copy of the item without a barcode, not only the new one.
  const db::StatementResult copies =
      tra_.run("SELECT " + quote(copyId_) + ", " + quote(barcodeCopies_) + " FROM " + quote(kTableLibCopies) +
                   " WHERE " + quote(copyIdno_) + " = ? ORDER BY 1",
               {idno});
  for (const data::Row& copy : copies.rows) {
    if (!data::valueToText(copy[1]).empty()) continue;
    const std::int32_t copyId = integerOf(copy[0], "copy key");
    const std::optional<std::string> code = makeCopyBarcode(copyId);
    if (!code) throw NotWritten{};
    write(db::updateStatement(kTableLibCopies,
                              {{barcodeCopies_, *code},
                               {copyNotes_, std::string(kNewBarcodeNote)},
                               {printMark_, std::string(kPrintMark)}},
                              {{copyId_, copyId}}));
    ++counts_.newBarcodes;
  }
}

TransferResult Transfer::run() {
  if (!lockLibrary()) return {};
  resolveColumns();
  const db::StatementResult source =
      tra_.run("SELECT * FROM " + quote(kTableLibraryNew) + " WHERE " + quote("ID") + " = ?", {request_.id});
  if (source.rows.empty()) return {};
  const data::Row& row = source.rows.front();
  const std::vector<FieldDef>& fields = source.shape.fields;

  libraryFields_ = tableFields(kTableLibrary);
  copyFields_ = tableFields(kTableLibCopies);
  copyId_ = requireField(copyFields_, kTableLibCopies, "ID");
  copyIdno_ = requireField(copyFields_, kTableLibCopies, "IDNO");
  copyNotes_ = requireField(copyFields_, kTableLibCopies, kColumnCopyNotes);
  printMark_ = requireField(copyFields_, kTableLibCopies, kColumnPrintC);
  barcodeDef_ = copyFields_[indexOf(copyFields_, barcodeCopies_)];

  try {
    // The row's barcode is kept only while no copy holds it.
    std::string bc = data::valueToText(row[indexOf(fields, barcodeNew_)]);
    if (!bc.empty() && barcodeInUse(bc)) bc.clear();

    const std::string isbn = data::valueToText(row[indexOf(fields, isbnNew_)]);
    std::optional<std::int32_t> idno;
    if (request_.addCopyMode != 1 && !isbn.empty()) idno = matchingItem(row, fields);
    if (idno && request_.addCopyMode == 2) return {};
    if (!idno) idno = insertItem(row, fields);

    insertCopy(row, fields, *idno, bc);
    if (bc.empty()) generateBarcodes(*idno);
  } catch (const NotWritten&) {
    return {};
  }
  try {
    tra_.commit();
  } catch (const DbError& e) {
    if (db::fb::isConnectionLost(e)) throw;
    return {};
  }
  return {true, counts_};
}

}  // namespace

TransferResult transferNewItem(db::SqlConnection& connection, const TransferRequest& request) {
  db::SqlTransaction tra(connection, db::makeLockingTpb(kTransferLockTimeoutSeconds));
  Transfer transfer(tra, request);
  return transfer.run();
}

}  // namespace ostrel::methods
