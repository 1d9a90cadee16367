#pragma once
// Turns the rows of a Firebird result set into Values: describes the
// columns once from the output metadata, then converts each fetched
// message straight into a Row, reading blobs whole.

#include <firebird/Interface.h>

#include <string>
#include <vector>

#include "platform/db/DataPacket.h"
#include "platform/db/Field.h"
#include "platform/db/FirebirdClient.h"

namespace ostrel::db {

// Where a result column comes from: its table and column, both empty for
// computed columns.
struct ColumnOrigin {
  std::string relation;
  std::string field;
  bool operator==(const ColumnOrigin&) const = default;
};

struct ReadOptions {
  bool wideMemos = false;  // text blobs as WideMemo, else Memo
  bool trimChar = false;   // cut trailing blanks of CHAR columns
};

class ResultReader {
 public:
  ResultReader(Firebird::IMessageMetadata* metadata, const ReadOptions& options);

  const std::vector<FieldDef>& fields() const { return fields_; }
  const std::vector<ColumnOrigin>& origins() const { return origins_; }
  unsigned messageLength() const { return messageLength_; }

  // Converts one fetched message into `row` (resized to the column count).
  void read(const unsigned char* message, Row& row, Firebird::IAttachment* attachment,
            Firebird::ITransaction* transaction);

 private:
  struct Column {
    unsigned type = 0;
    int subType = 0;
    int scale = 0;
    unsigned length = 0;
    unsigned offset = 0;
    unsigned nullOffset = 0;
    unsigned charLimit = 0;  // CHAR in a multi-byte set: characters to keep
    bool trim = false;
  };

  Value readBlob(const unsigned char* idBytes, bool text, Firebird::IAttachment* attachment,
                 Firebird::ITransaction* transaction);

  std::vector<FieldDef> fields_;
  std::vector<ColumnOrigin> origins_;
  std::vector<Column> columns_;
  unsigned messageLength_ = 0;
  fb::Status status_;
  std::vector<char> blobBuffer_;
};

// Bytes per character of a Firebird character set id (1 for single-byte
// and unknown sets).
unsigned bytesPerChar(unsigned charSetId);

}  // namespace ostrel::db
