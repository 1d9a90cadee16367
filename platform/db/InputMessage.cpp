#include "platform/db/InputMessage.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/db/DbError.h"
#include "platform/text/Utf8.h"

namespace ostrel::db {

namespace {

// The longest VARCHAR Firebird allows, in bytes. A longer text fits no string
// parameter; it is sent as a text blob, which the server converts to the
// parameter's type and refuses with its own truncation error when the
// value does not fit, so that no text is ever cut on the way.
constexpr std::size_t kMaxVaryingBytes = 32765;

constexpr unsigned kCharSetNone = 0;
constexpr unsigned kCharSetUtf8 = 4;

bool isTextKind(unsigned type) { return type == SQL_TEXT || type == SQL_VARYING; }

// The character set a text value goes in as, whatever the connection's:
// text (UTF-8) as UTF8, so that the database transliterates it to the
// column's character set; bytes as NONE, stored as they are. Bytes for a
// text blob are a memo's content, which reads as UTF-8 where the column
// has a character set to convert from: they go as UTF8 when they are
// well-formed UTF-8.
unsigned textCharSet(const data::Value& v, bool textBlob) {
  if (std::holds_alternative<std::string>(v)) return kCharSetUtf8;
  if (textBlob && text::isValidUtf8(std::get<data::Bytes>(v).data)) return kCharSetUtf8;
  return kCharSetNone;
}

const std::string* textOf(const data::Value& v) {
  if (auto s = std::get_if<std::string>(&v)) return s;
  if (auto b = std::get_if<data::Bytes>(&v)) return &b->data;
  return nullptr;
}

void writeBlob(Firebird::IAttachment* att, Firebird::ITransaction* tra, const std::string& data,
               ISC_QUAD* id) {
  fb::Status status;
  auto* st = status.get();
  fb::Ref<Firebird::IBlob> blob(att->createBlob(st, tra, id, 0, nullptr));
  constexpr std::size_t kChunk = 32 * 1024;
  for (std::size_t pos = 0; pos < data.size(); pos += kChunk) {
    const auto n = static_cast<unsigned>(std::min(kChunk, data.size() - pos));
    blob->putSegment(st, n, data.data() + pos);
  }
  blob->close(st);
  blob.detach();  // close() released it
}

// A VARCHAR value: its length in two bytes, then the bytes themselves.
void writeVarying(const std::string& text, unsigned char* data) {
  if (text.size() > kMaxVaryingBytes) throw DbError("text too long for a VARCHAR parameter");
  const auto length = static_cast<std::uint16_t>(text.size());
  std::memcpy(data, &length, sizeof length);
  std::memcpy(data + sizeof length, text.data(), text.size());
}

}  // namespace

InputMessage::InputMessage(Firebird::IMessageMetadata* described, const std::vector<data::Value>& values,
                           Firebird::IAttachment* attachment, Firebird::ITransaction* transaction) {
  fb::Status status;
  auto* st = status.get();
  fb::translate([&] {
    const unsigned count = described ? described->getCount(st) : 0;
    if (count != values.size()) {
      throw DbError("the statement has " + std::to_string(count) + " parameters, " +
                    std::to_string(values.size()) + " values were given");
    }
    if (count == 0) return;

    fb::Ref<Firebird::IMetadataBuilder> builder(described->getBuilder(st));
    for (unsigned i = 0; i < count; ++i) {
      const unsigned type = described->getType(st, i) & ~1u;
      const data::Value& v = values[i];
      struct Kind {
        unsigned type;
        unsigned length;
        int scale = 0;
      };
      Kind k{type, described->getLength(st, i), described->getScale(st, i)};
      if (std::holds_alternative<bool>(v)) {
        k = {SQL_BOOLEAN, 1};
      } else if (std::holds_alternative<std::int32_t>(v)) {
        k = {SQL_LONG, 4};
      } else if (std::holds_alternative<std::int64_t>(v)) {
        k = {SQL_INT64, 8};
      } else if (std::holds_alternative<double>(v)) {
        k = {SQL_DOUBLE, 8};
      } else if (auto n = std::get_if<data::Numeric>(&v)) {
        k = {SQL_INT64, 8, n->scale};
      } else if (std::holds_alternative<data::Date>(v)) {
        k = {SQL_TYPE_DATE, 4};
      } else if (std::holds_alternative<data::Time>(v)) {
        k = {SQL_TYPE_TIME, 4};
      } else if (std::holds_alternative<data::Timestamp>(v)) {
        k = {SQL_TIMESTAMP, 8};
      } else if (auto text = textOf(v)) {
        // Text for a non-text parameter goes as plain bytes; the server
        // converts it (e.g. '42' to an integer).
        if (type != SQL_BLOB && !isTextKind(type)) builder->setCharSet(st, i, kCharSetNone);
        const bool textBlob = type == SQL_BLOB && described->getSubType(st, i) == isc_blob_text;
        if (type == SQL_BLOB) {
          k = {SQL_BLOB, 8};
        } else if (text->size() > kMaxVaryingBytes) {
          k = {SQL_BLOB, 8};
          builder->setSubType(st, i, isc_blob_text);
        } else {
          k = {SQL_VARYING, static_cast<unsigned>(std::max<std::size_t>(text->size(), 1))};
        }
        if (isTextKind(type) || textBlob || k.type == SQL_VARYING || text->size() > kMaxVaryingBytes)
          builder->setCharSet(st, i, textCharSet(v, textBlob));
      }
      builder->setType(st, i, k.type | 1u);  // every parameter may be null
      builder->setLength(st, i, k.length);
      builder->setScale(st, i, k.scale);
    }
    metadata_.reset(builder->getMetadata(st));
    buffer_.assign(metadata_->getMessageLength(st), 0);

    for (unsigned i = 0; i < count; ++i) {
      unsigned char* data = buffer_.data() + metadata_->getOffset(st, i);
      auto* nullFlag = reinterpret_cast<short*>(buffer_.data() + metadata_->getNullOffset(st, i));
      const data::Value& v = values[i];
      *nullFlag = data::isNull(v) ? -1 : 0;
      if (data::isNull(v)) continue;
      if (auto b = std::get_if<bool>(&v)) {
        *data = *b ? 1 : 0;
      } else if (auto i32 = std::get_if<std::int32_t>(&v)) {
        std::memcpy(data, i32, 4);
      } else if (auto i64 = std::get_if<std::int64_t>(&v)) {
        std::memcpy(data, i64, 8);
      } else if (auto d = std::get_if<double>(&v)) {
        std::memcpy(data, d, 8);
      } else if (auto n = std::get_if<data::Numeric>(&v)) {
        std::memcpy(data, &n->unscaled, 8);
      } else if (auto date = std::get_if<data::Date>(&v)) {
        const ISC_DATE encoded = fb::util()->encodeDate(date->year, date->month, date->day);
        std::memcpy(data, &encoded, 4);
      } else if (auto time = std::get_if<data::Time>(&v)) {
        const ISC_TIME encoded =
            fb::util()->encodeTime(time->hour, time->minute, time->second, time->fraction);
        std::memcpy(data, &encoded, 4);
      } else if (auto ts = std::get_if<data::Timestamp>(&v)) {
        ISC_TIMESTAMP encoded;
        encoded.timestamp_date = fb::util()->encodeDate(ts->date.year, ts->date.month, ts->date.day);
        encoded.timestamp_time =
            fb::util()->encodeTime(ts->time.hour, ts->time.minute, ts->time.second, ts->time.fraction);
        std::memcpy(data, &encoded, 8);
      } else if (auto text = textOf(v)) {
        if ((metadata_->getType(st, i) & ~1u) == SQL_BLOB) {
          ISC_QUAD id;
          writeBlob(attachment, transaction, *text, &id);
          std::memcpy(data, &id, sizeof id);
        } else {
          writeVarying(*text, data);
        }
      }
    }
  });
}

}  // namespace ostrel::db
