#pragma once
// The rows a provider hands to a client, and the changes a client sends
// back. Both carry their column descriptions so that either end can read
// them without asking the other.

#include <string>
#include <vector>

#include "platform/data/Field.h"
#include "platform/data/Value.h"

namespace ostrel::data {

using Row = std::vector<Value>;

struct DataPacket {
  std::vector<FieldDef> fields;
  std::vector<Row> rows;  // each row has one value per field, in field order

  // Index of the field named `name` (case-insensitive), or -1.
  int fieldIndex(const std::string& name) const;
};

enum class ChangeKind { Insert, Modify, Delete };

struct DeltaRow {
  ChangeKind kind = ChangeKind::Modify;
  Row original;               // Modify, Delete: the values as fetched
  Row current;                // Insert, Modify: the new values
  std::vector<bool> changed;  // Modify: which fields of `current` were changed
};

struct Delta {
  std::vector<FieldDef> fields;
  std::vector<DeltaRow> rows;
};

// Outcome of applying a delta: rows that failed, with the first errors.
struct ApplyResult {
  int errorCount = 0;
  std::vector<std::string> errors;
  std::vector<std::size_t> failedRows;  // indexes into Delta::rows, in order
  bool committed = false;               // false: nothing was written
};

}  // namespace ostrel::data
