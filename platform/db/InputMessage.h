#pragma once
// Bound parameters of one statement: describes each Value by its own kind
// (the server converts it to the parameter's type), writes blobs for blob
// parameters and for text longer than any VARCHAR, and lays the values out
// in one message buffer. Text is never cut: a value the parameter cannot
// hold is refused by the server with its truncation error.

#include <firebird/Interface.h>

#include <vector>

#include "platform/data/Value.h"
#include "platform/db/FirebirdClient.h"

namespace ostrel::db {

class InputMessage {
 public:
  // `described` is the statement's input metadata. Throws DbError when the
  // number of values differs from the number of parameters.
  InputMessage(Firebird::IMessageMetadata* described, const std::vector<data::Value>& values,
               Firebird::IAttachment* attachment, Firebird::ITransaction* transaction);

  // Null when the statement has no parameters.
  Firebird::IMessageMetadata* metadata() const { return metadata_.get(); }
  unsigned char* buffer() { return buffer_.empty() ? nullptr : buffer_.data(); }

 private:
  fb::Ref<Firebird::IMessageMetadata> metadata_;
  std::vector<unsigned char> buffer_;
};

}  // namespace ostrel::db
