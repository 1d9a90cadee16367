#pragma once
// Turns the rows of a Firebird result set into Values: describes the
// columns once from the output metadata, then converts each fetched
// message straight into a Row, reading blobs whole.
//
// Text reaches the caller as UTF-8 whatever the connection's character
// set: the reader asks Firebird for columns of any character set other
// than NONE, OCTETS and the Unicode sets in UTF8 (through the message
// format it hands to the statement, metadata()), so that the database
// transliterates them, text blobs included. OCTETS columns are read as
// Bytes. Text of NONE, UNICODE_FSS or UTF8 that is not well-formed UTF-8
// (bytes a NONE column or connection took as they came) is read as Bytes
// too, unchanged, so that it can be written back as it was.

#include <firebird/Interface.h>

#include <string>
#include <vector>

#include "platform/data/DataPacket.h"
#include "platform/data/Field.h"
#include "platform/db/FirebirdClient.h"
#include "platform/db/StatementResult.h"

namespace ostrel::db {

struct ReadOptions {
  bool wideMemos = false;  // text blobs as WideMemo, else Memo
  bool trimChar = false;   // cut trailing blanks of CHAR columns
};

class ResultReader {
 public:
  // `described` is the statement's output metadata.
  ResultReader(Firebird::IMessageMetadata* described, const ReadOptions& options);

  // The message format to fetch with (execute/openCursor): the described
  // one with text columns moved to UTF8 where needed.
  Firebird::IMessageMetadata* metadata() const { return metadata_.get(); }

  const std::vector<data::FieldDef>& fields() const { return fields_; }
  const std::vector<ColumnOrigin>& origins() const { return origins_; }
  unsigned messageLength() const { return messageLength_; }

  // Converts one fetched message into `row` (resized to the column count).
  void read(const unsigned char* message, data::Row& row, Firebird::IAttachment* attachment,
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
    bool octets = false;  // binary character set: bytes, never text
  };

  data::Value readBlob(const unsigned char* idBytes, bool text, Firebird::IAttachment* attachment,
                 Firebird::ITransaction* transaction);

  fb::Ref<Firebird::IMessageMetadata> metadata_;
  std::vector<data::FieldDef> fields_;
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
