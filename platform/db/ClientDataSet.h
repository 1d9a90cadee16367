#pragma once
// Rows in memory, fetched through a provider: navigation, field access,
// editing, and writing the changes back through the provider.
//
// Rows fetched through the provider count against a row memory budget
// (RowMemory.h; the process's unless set) until the dataset closes or is
// destroyed.
//
// Edits are kept as a change log (changed, appended and deleted rows with
// their original values) until applyUpdates() hands them to the provider.
// Moving to another row while editing posts the edit first.

#include <cstddef>
#include <string>
#include <vector>

#include "platform/data/DataPacket.h"
#include "platform/data/Field.h"
#include "platform/data/Value.h"
#include "platform/db/RowMemory.h"

namespace ostrel::db {

class DataSetProvider;

class ClientDataSet {
 public:
  enum class State { Inactive, Browse, Edit, Insert };

  explicit ClientDataSet(DataSetProvider* provider = nullptr);

  // The budget the rows of later opens count against; it must outlive
  // the dataset.
  void setMemoryBudget(RowMemoryBudget* budget) { budget_ = budget; }

  DataSetProvider* provider() const { return provider_; }
  void setProvider(DataSetProvider* provider) { provider_ = provider; }

  // Fetches the provider's packet; does nothing when already open.
  void open();
  // Opens on rows given directly (no provider needed to read them).
  void open(data::DataPacket packet);
  // Drops the rows and every change not applied.
  void close();
  bool active() const { return state_ != State::Inactive; }
  State state() const { return state_; }

  int recordCount() const { return static_cast<int>(records_.size()); }
  void first();
  void next();
  void prior();
  void last();
  bool eof() const { return eof_; }
  bool bof() const { return bof_; }
  // Number of the current row, from 1; 0 when there is none.
  int recNo() const;

  const std::vector<data::FieldDef>& fieldDefs() const { return fields_; }
  int fieldCount() const { return static_cast<int>(fields_.size()); }
  // Index of a field (case-insensitive), or -1.
  int fieldIndex(const std::string& name) const;
  // The field of the current row (the edit buffer while editing). Throws
  // DbError when there is no such field.
  data::Field fieldByName(const std::string& name) const;
  data::Field field(int index) const;
  const data::Value& value(const std::string& name) const;

  void edit();
  void append();
  // Assigns a value converted to the field's kind (DbError when it does not
  // fit or the dataset is not in edit or insert mode).
  void setFieldValue(const std::string& name, const data::Value& value);
  void post();
  void cancel();
  void deleteRecord();

  // Number of rows changed, appended or deleted and not applied yet.
  int changeCount() const;
  // The change log as a delta for a provider.
  data::Delta delta() const;
  // Hands the change log to the provider. Rows written are merged into the
  // data; rows that failed (or all, when the provider rolled back) stay in
  // the change log.
  data::ApplyResult applyUpdates(int maxErrors);

 private:
  enum class RowStatus { Unmodified, Modified, Inserted };
  struct Record {
    data::Row values;
    data::Row original;  // Modified: the values as fetched
    RowStatus status = RowStatus::Unmodified;
  };

  struct DeltaSource {
    bool deleted;       // true: index into deleted_, else into records_
    std::size_t index;
  };
  data::Delta buildDelta(std::vector<DeltaSource>* sources) const;
  void requireActive() const;
  void checkBrowseMode();
  const data::Row* currentRow() const;
  int requireField(const std::string& name) const;

  RowMemoryHold hold_;  // first: given back after the rows are freed
  RowMemoryBudget* budget_ = &RowMemoryBudget::process();
  DataSetProvider* provider_;
  State state_ = State::Inactive;
  std::vector<data::FieldDef> fields_;
  std::vector<Record> records_;
  std::vector<data::Row> deleted_;  // original values of deleted fetched rows
  std::size_t cursor_ = 0;
  bool eof_ = true;
  bool bof_ = true;
  data::Row buffer_;  // the row being edited or inserted
};

}  // namespace ostrel::db
