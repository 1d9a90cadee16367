/*
 * Serves a SqlDataSet's rows and writes changes back to its table. The streaming getData() reads
 * the cursor in packets for a sink; the in-memory variants collect those packets into one packet
 * and check each row against a byte cap and a RowMemoryHold. applyUpdates() finds the table and
 * its key from the dataset's column origins and the system tables. It then writes each delta row
 * under a savepoint in one transaction, collecting errors in a bounded ErrorList. Every outcome of
 * an apply ends with conn.dataSetClosed().
 */
#include "platform/db/DataSetProvider.h"

#include "platform/db/DbError.h"
#include "platform/db/FirebirdClient.h"
#include "platform/db/ParamList.h"
#include "platform/db/SqlConnection.h"
#include "platform/db/SqlDataSet.h"
#include "platform/db/Statement.h"
#include "platform/db/Transaction.h"
#include "platform/db/UpdateStatements.h"

namespace ostrel::db {

namespace {

// TRIM strips the padding of the system-table names, so they compare equal to the origin field
// names of the targets.
constexpr const char* kPrimaryKeySql =
    "SELECT TRIM(s.RDB$FIELD_NAME) FROM RDB$RELATION_CONSTRAINTS c"
    " JOIN RDB$INDEX_SEGMENTS s ON s.RDB$INDEX_NAME = c.RDB$INDEX_NAME"
    " WHERE c.RDB$RELATION_NAME = ? AND c.RDB$CONSTRAINT_TYPE = 'PRIMARY KEY'"
    " ORDER BY s.RDB$FIELD_POSITION";

// A column of the delta that belongs to the table being updated.
struct TargetColumn {
  std::size_t deltaIndex;
  std::string column;
  bool blob;
};

void execute(const StatementContext& ctx, const std::string& sql) {
  runStatement(ctx, sql, {});
}

// The errors of an apply within the bounds of DataSetProvider::applyUpdates.
class ErrorList {
 public:
  explicit ErrorList(std::vector<std::string>& errors) : errors_(errors) {}

  void add(std::string text) {
    // A few bytes more per text for its framing in the reply.
    const std::size_t bytes = text.size() + 8;
    // Once one text is left out, every later text is too, even a short one, so the list holds the
    // first errors in order. For example, a 100-byte text counts as 108 bytes against the 1 MiB
    // limit.
    if (unlisted_ > 0 || listedBytes_ + bytes > DataSetProvider::kMaxErrorListBytes) {
      ++unlisted_;
      return;
    }
    listedBytes_ += bytes;
    errors_.push_back(std::move(text));
  }

  void finish() {
    // For example, when three texts were left out, this adds "3 more errors are not listed." This
    // last line is not counted against the limit.
    if (unlisted_ > 0)
      errors_.push_back(std::to_string(unlisted_) + " more error" + (unlisted_ == 1 ? " is" : "s are") +
                        " not listed.");
  }

 private:
  std::vector<std::string>& errors_;
  std::size_t listedBytes_ = 0;
  std::size_t unlisted_ = 0;
};

}  // namespace

DataSetProvider::DataSetProvider(SqlDataSet* dataSet, std::string name)
    : dataSet_(dataSet), name_(std::move(name)) {}

SqlDataSet& DataSetProvider::requireDataSet() const {
  if (dataSet_ == nullptr) throw DbError("provider '" + name_ + "' has no dataset");
  return *dataSet_;
}

void DataSetProvider::getData(const PacketSink& sink, std::size_t rowsPerPacket) {
  SqlDataSet& ds = requireDataSet();
  if (rowsPerPacket == 0) rowsPerPacket = 1;
  const bool openedHere = !ds.active();
  if (openedHere) {
    ds.open();
  } else if (ds.rowsConsumed()) {
    ds.rerun();
  }
  try {
    for (bool first = true;; first = false) {
      data::DataPacket packet;
      packet.fields = ds.fields();
      const std::size_t n = ds.fetchRows(packet.rows, rowsPerPacket);
      // Only the first packet may be empty. With 2000 rows per packet, 3500 rows give packets of
      // 2000 and 1500. With 4000 rows, the third read returns nothing and the fetch stops without
      // sending an empty packet.
      if (n == 0 && !first) break;
      if (onGetData_) onGetData_(packet);
      sink(packet);
      if (n < rowsPerPacket) break;
    }
  } catch (...) {
    // A failed read has closed the dataset already; a failed sink leaves
    // the cursor part-read, which must not keep its transaction open.
    ds.close();
    throw;
  }
  // A dataset that was open before the fetch stays open.
  if (openedHere) ds.close();
}

namespace {

// What a row takes in memory, near enough to bound a result held whole.
std::size_t approximateBytes(const data::Row& row) {
  // Only text and byte payloads add to the fixed per-row and per-value sizes; other values count
  // as sizeof(Value) alone.
  std::size_t bytes = sizeof(data::Row) + row.size() * sizeof(data::Value);
  for (const data::Value& v : row) {
    if (const auto* text = std::get_if<std::string>(&v)) bytes += text->size();
    if (const auto* raw = std::get_if<data::Bytes>(&v)) bytes += raw->data.size();
  }
  return bytes;
}

}  // namespace

data::DataPacket DataSetProvider::getData() {
  RowMemoryHold hold;
  return getData(hold);
}

data::DataPacket DataSetProvider::getData(RowMemoryHold& hold) {
  data::DataPacket all;
  std::size_t bytes = 0;
  getData([&](data::DataPacket& packet) {
    if (all.fields.empty()) all.fields = std::move(packet.fields);
    for (data::Row& row : packet.rows) {
      const std::size_t rowBytes = approximateBytes(row);
      bytes += rowBytes;
      // The provider's cap is checked before the hold grows, so a result that is too large fails
      // with this message. The sizes are shown in whole MiB, rounded down.
      if (bytes > maxInMemoryBytes_) {
        throw DbError("The result of \"" + name_ + "\" is too large to hold in the server (over " +
                      std::to_string(maxInMemoryBytes_ >> 20) + " MB); fetch it from the provider instead.");
      }
      if (!hold.grow(rowBytes)) {
        throw DbError("The result of \"" + name_ + "\" does not fit in the memory the server keeps rows in (" +
                      std::to_string(hold.budget().limit() >> 20) + " MB for these sessions, " +
                      std::to_string(RowMemoryBudget::process().limit() >> 20) +
                      " MB for all); try again later.");
      }
      all.rows.push_back(std::move(row));
    }
  });
  return all;
}

data::ApplyResult DataSetProvider::applyUpdates(const data::Delta& delta, int maxErrors) {
  SqlDataSet& ds = requireDataSet();
  if (ds.schemaTables()) throw DbError("the table list cannot be updated");
  const StatementShape shape = ds.describe();
  SqlConnection& conn = *ds.connection();

  std::string table;
  // The first column that has a relation names the target table.
  for (const auto& origin : shape.origins) {
    if (!origin.relation.empty()) {
      table = origin.relation;
      break;
    }
  }
  if (table.empty()) throw DbError("Unable to find table name for updates");

  // Map the delta's fields onto the table's columns by name.
  std::vector<TargetColumn> targets;
  // Each delta field is matched to the first same-named column only. When that column is not a
  // plain column of the target table, the field is not written.
  for (std::size_t i = 0; i < delta.fields.size(); ++i) {
    for (std::size_t j = 0; j < shape.fields.size(); ++j) {
      if (!sameName(shape.fields[j].name, delta.fields[i].name)) continue;
      const ColumnOrigin& origin = shape.origins[j];
      if (origin.relation == table && !origin.field.empty()) {
        const data::FieldType t = shape.fields[j].type;
        targets.push_back({i, origin.field, t == data::FieldType::Blob || data::isTextBlob(t)});
      }
      break;
    }
  }

  data::ApplyResult result;
  ErrorList errors(result.errors);
  const std::size_t width = delta.fields.size();
  try {
    Transaction tra(conn.attachment(), conn.tpb());
    // Refused writes fail the whole delta with the reason, not row by row.
    if (!conn.writeRefusal_.empty()) throw DbError(conn.writeRefusal_);
    const StatementContext ctx{conn.attachment(), tra.get(), conn.dialect(), {}};

    std::vector<const TargetColumn*> keyColumns;
    // When the table has no primary key, or any key column is not among the targets, keyColumns
    // ends up empty and rows are matched on all values.
    for (const data::Row& r : runStatement(ctx, kPrimaryKeySql, {table}).rows) {
      const std::string keyName = data::valueToText(r[0]);
      const TargetColumn* found = nullptr;
      for (const auto& t : targets)
        if (t.column == keyName) found = &t;
      if (found == nullptr) {  // key not among the columns: match on all values
        keyColumns.clear();
        break;
      }
      keyColumns.push_back(found);
    }

    // With key (ID), the row is matched on its original ID alone. Without a usable key, it is
    // matched on every non-blob target column.
    auto matchOf = [&](const data::Row& original) {
      std::vector<ColumnValue> match;
      if (!keyColumns.empty()) {
        for (const TargetColumn* k : keyColumns) match.push_back({k->column, original[k->deltaIndex]});
      } else {
        for (const auto& t : targets)
          if (!t.blob) match.push_back({t.column, original[t.deltaIndex]});
      }
      // This is thrown inside the per-row try, so it counts as an error of that row only.
      if (match.empty()) throw DbError("no column identifies the row in table " + table);
      return match;
    };

    for (std::size_t n = 0; n < delta.rows.size(); ++n) {
      const data::DeltaRow& row = delta.rows[n];
      try {
        BoundStatement statement;
        switch (row.kind) {
          case data::ChangeKind::Insert: {
            if (row.current.size() != width) throw DbError("row has the wrong number of values");
            std::vector<ColumnValue> values;
            for (const auto& t : targets)
              if (!data::isNull(row.current[t.deltaIndex])) values.push_back({t.column, row.current[t.deltaIndex]});
            statement = insertStatement(table, values);
            break;
          }
          case data::ChangeKind::Modify: {
            if (row.current.size() != width || row.original.size() != width)
              throw DbError("row has the wrong number of values");
            std::vector<ColumnValue> set;
            for (const auto& t : targets) {
              const std::size_t i = t.deltaIndex;
              const bool changed =
                  row.changed.size() == width ? row.changed[i] : row.current[i] != row.original[i];
              if (changed) set.push_back({t.column, row.current[i]});
            }
            // A modified row with no changed target column runs no statement and is not an error.
            if (set.empty()) continue;
            statement = updateStatement(table, set, matchOf(row.original));
            break;
          }
          case data::ChangeKind::Delete:
            if (row.original.size() != width) throw DbError("row has the wrong number of values");
            statement = deleteStatement(table, matchOf(row.original));
            break;
        }
        // A savepoint per row: a failed row leaves nothing behind.
        execute(ctx, "SAVEPOINT OSTREL_ROW");
        try {
          const StatementResult r = runStatement(ctx, statement.sql, statement.params);
          // An update or delete must hit exactly one row. An insert must hit at least one.
          if (r.affected == 0) throw DbError("Record not found or changed by another user");
          if (r.affected > 1 && row.kind != data::ChangeKind::Insert)
            throw DbError("Update affected more than one record in table " + table);
        } catch (const DbError&) {
          execute(ctx, "ROLLBACK TO SAVEPOINT OSTREL_ROW");
          throw;
        }
        execute(ctx, "RELEASE SAVEPOINT OSTREL_ROW");
      } catch (const DbError& e) {
        // A lost connection is not a row error: it ends the whole apply through the outer handler.
        if (fb::isConnectionLost(e)) throw;
        ++result.errorCount;
        errors.add(e.what());
        result.failedRows.push_back(n);
        // With maxErrors 2, a third error stops the loop and nothing is committed. With two
        // errors, the rows that succeeded are committed.
        if (maxErrors != -1 && result.errorCount > maxErrors) break;
      }
    }
    // The list is finished before the commit decision, whichever way it goes.
    errors.finish();
    if (maxErrors == -1 || result.errorCount <= maxErrors) {
      tra.commit();
      result.committed = true;
    }
  } catch (const DbError& e) {
    conn.checkLost(e);
    conn.dataSetClosed();
    throw;
  }
  conn.dataSetClosed();
  return result;
}

}  // namespace ostrel::db
