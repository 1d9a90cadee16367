#include "platform/db/ResultReader.h"

#include <algorithm>
#include <cstring>

#include "platform/db/ParamList.h"
#include "platform/text/Utf8.h"

namespace ostrel::db {

namespace {

constexpr unsigned kCharSetNone = 0;
constexpr unsigned kCharSetOctets = 1;
constexpr unsigned kCharSetUnicodeFss = 3;
constexpr unsigned kCharSetUtf8 = 4;
// The longest CHAR and VARCHAR, in bytes.
constexpr unsigned kMaxCharBytes = 32767;
constexpr unsigned kMaxVaryingBytes = 32765;

bool isText(unsigned type, int subType) {
  return type == SQL_TEXT || type == SQL_VARYING || (type == SQL_BLOB && subType == isc_blob_text);
}

// Character sets read as they come: bytes (OCTETS), bytes of no stated
// encoding (NONE) and the Unicode sets.
bool readAsItComes(unsigned charSet) {
  return charSet == kCharSetNone || charSet == kCharSetOctets || charSet == kCharSetUnicodeFss ||
         charSet == kCharSetUtf8;
}

// `described` with every text column of another character set moved to
// UTF8 (room for as many characters), so that Firebird transliterates it.
fb::Ref<Firebird::IMessageMetadata> utf8Format(Firebird::IMessageMetadata* described,
                                               Firebird::ThrowStatusWrapper* st) {
  const unsigned count = described->getCount(st);
  fb::Ref<Firebird::IMetadataBuilder> builder(described->getBuilder(st));
  bool moved = false;
  for (unsigned i = 0; i < count; ++i) {
    const unsigned type = described->getType(st, i) & ~1u;
    const unsigned charSet = described->getCharSet(st, i);
    if (!isText(type, described->getSubType(st, i)) || readAsItComes(charSet)) continue;
    builder->setCharSet(st, i, kCharSetUtf8);
    if (type != SQL_BLOB) {
      const unsigned chars = described->getLength(st, i) / bytesPerChar(charSet);
      const unsigned limit = type == SQL_TEXT ? kMaxCharBytes : kMaxVaryingBytes;
      builder->setLength(st, i, std::min(chars * bytesPerChar(kCharSetUtf8), limit));
    }
    moved = true;
  }
  if (!moved) {
    described->addRef();
    return fb::Ref<Firebird::IMessageMetadata>(described);
  }
  return fb::Ref<Firebird::IMessageMetadata>(builder->getMetadata(st));
}

// Text as read: a string when it is well-formed UTF-8, else its bytes.
data::Value textValue(std::string text) {
  if (text::isValidUtf8(text)) return data::Value(std::move(text));
  return data::Bytes{std::move(text)};
}

std::string trimRight(const char* s, std::size_t n) {
  while (n > 0 && s[n - 1] == ' ') --n;
  return std::string(s, n);
}

// Number of bytes that hold the first `chars` UTF-8 characters of s.
std::size_t utf8Prefix(const char* s, std::size_t n, std::size_t chars) {
  std::size_t i = 0;
  for (std::size_t c = 0; i < n && c < chars; ++c) {
    const auto lead = static_cast<unsigned char>(s[i]);
    i += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  }
  return std::min(i, n);
}

data::FieldType fieldTypeOf(unsigned type, int subType, int scale, bool wideMemos) {
  switch (type) {
    case SQL_TEXT: return data::FieldType::FixedChar;
    case SQL_VARYING: return data::FieldType::String;
    case SQL_SHORT: return scale < 0 ? data::FieldType::Numeric : data::FieldType::SmallInt;
    case SQL_LONG: return scale < 0 ? data::FieldType::Numeric : data::FieldType::Integer;
    case SQL_INT64: return scale < 0 ? data::FieldType::Numeric : data::FieldType::BigInt;
    case SQL_FLOAT: return data::FieldType::Float;
    case SQL_DOUBLE:
    case SQL_D_FLOAT: return data::FieldType::Double;
    case SQL_TIMESTAMP: return data::FieldType::Timestamp;
    case SQL_TYPE_DATE: return data::FieldType::Date;
    case SQL_TYPE_TIME: return data::FieldType::Time;
    case SQL_BOOLEAN: return data::FieldType::Boolean;
    case SQL_BLOB:
      if (subType == 1) return wideMemos ? data::FieldType::WideMemo : data::FieldType::Memo;
      return data::FieldType::Blob;
    default: return data::FieldType::Unknown;
  }
}

// A column name not used yet: duplicates get "_1", "_2", ...
std::string uniqueName(const std::string& name, const std::vector<data::FieldDef>& taken) {
  auto used = [&](const std::string& n) {
    for (const auto& f : taken)
      if (sameName(f.name, n)) return true;
    return false;
  };
  if (!used(name)) return name;
  for (int i = 1;; ++i) {
    std::string candidate = name + "_" + std::to_string(i);
    if (!used(candidate)) return candidate;
  }
}

}  // namespace

unsigned bytesPerChar(unsigned charSetId) {
  switch (charSetId) {
    case kCharSetUnicodeFss: return 3;
    case kCharSetUtf8: return 4;
    case 5:   // SJIS_0208
    case 6:   // EUCJ_0208
    case 44:  // KSC_5601
    case 56:  // BIG_5
    case 57:  // GB_2312
    case 67:  // GBK
    case 68:  // CP943C
      return 2;
    case 69:  // GB18030
      return 4;
    default: return 1;
  }
}

ResultReader::ResultReader(Firebird::IMessageMetadata* described, const ReadOptions& options) {
  fb::translate([&] {
    auto* st = status_.get();
    metadata_ = utf8Format(described, st);
    Firebird::IMessageMetadata* metadata = metadata_.get();
    const unsigned count = metadata->getCount(st);
    fields_.reserve(count);
    origins_.reserve(count);
    columns_.reserve(count);
    for (unsigned i = 0; i < count; ++i) {
      Column c;
      c.type = metadata->getType(st, i) & ~1u;
      c.subType = metadata->getSubType(st, i);
      c.scale = metadata->getScale(st, i);
      c.length = metadata->getLength(st, i);
      c.offset = metadata->getOffset(st, i);
      c.nullOffset = metadata->getNullOffset(st, i);
      const unsigned charSet = metadata->getCharSet(st, i);
      c.octets = isText(c.type, c.subType) && charSet == kCharSetOctets;

      data::FieldDef def;
      def.name = uniqueName(metadata->getAlias(st, i), fields_);
      def.type = fieldTypeOf(c.type, c.subType, c.scale, options.wideMemos);
      def.scale = c.scale;
      def.required = !metadata->isNullable(st, i);
      if (c.type == SQL_TEXT || c.type == SQL_VARYING) {
        // Characters as declared (a long column moved to UTF8 may have
        // less room in bytes than four per character).
        def.size = static_cast<int>(described->getLength(st, i) / bytesPerChar(described->getCharSet(st, i)));
        if (c.type == SQL_TEXT) {
          c.trim = options.trimChar && !c.octets;
          // Multi-byte CHAR values come padded to the byte length: keep
          // the declared number of characters.
          if (charSet == kCharSetUtf8 || charSet == kCharSetUnicodeFss) c.charLimit = def.size;
        }
      } else {
        def.size = static_cast<int>(c.length);
      }
      fields_.push_back(std::move(def));
      origins_.push_back({metadata->getRelation(st, i), metadata->getField(st, i)});
      columns_.push_back(c);
    }
    messageLength_ = metadata->getMessageLength(st);
  });
}

void ResultReader::read(const unsigned char* message, data::Row& row, Firebird::IAttachment* attachment,
                        Firebird::ITransaction* transaction) {
  row.resize(columns_.size());
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    const Column& c = columns_[i];
    data::Value& out = row[i];
    if (*reinterpret_cast<const short*>(message + c.nullOffset) != 0) {
      out = data::Null{};
      continue;
    }
    const unsigned char* data = message + c.offset;
    switch (c.type) {
      case SQL_VARYING: {
        unsigned short n;
        std::memcpy(&n, data, 2);
        std::string text(reinterpret_cast<const char*>(data + 2), n);
        if (c.octets) {
          out = data::Bytes{std::move(text)};
        } else {
          out = textValue(std::move(text));
        }
        break;
      }
      case SQL_TEXT: {
        const char* s = reinterpret_cast<const char*>(data);
        std::size_t n = c.length;
        if (c.charLimit != 0) {
          // Cut the byte padding beyond the declared characters.
          const std::size_t keep = utf8Prefix(s, n, c.charLimit);
          if (trimRight(s + keep, n - keep).empty()) n = keep;
        }
        std::string text = c.trim ? trimRight(s, n) : std::string(s, n);
        if (c.octets) {
          out = data::Bytes{std::move(text)};
        } else {
          out = textValue(std::move(text));
        }
        break;
      }
      case SQL_SHORT: {
        std::int16_t v;
        std::memcpy(&v, data, 2);
        if (c.scale < 0) out = data::Numeric{v, c.scale};
        else out = static_cast<std::int32_t>(v);
        break;
      }
      case SQL_LONG: {
        std::int32_t v;
        std::memcpy(&v, data, 4);
        if (c.scale < 0) out = data::Numeric{v, c.scale};
        else out = v;
        break;
      }
      case SQL_INT64: {
        std::int64_t v;
        std::memcpy(&v, data, 8);
        if (c.scale < 0) out = data::Numeric{v, c.scale};
        else out = v;
        break;
      }
      case SQL_FLOAT: {
        float v;
        std::memcpy(&v, data, 4);
        out = static_cast<double>(v);
        break;
      }
      case SQL_DOUBLE:
      case SQL_D_FLOAT: {
        double v;
        std::memcpy(&v, data, 8);
        out = v;
        break;
      }
      case SQL_BOOLEAN: out = (*data != 0); break;
      case SQL_TYPE_DATE: {
        ISC_DATE d;
        std::memcpy(&d, data, 4);
        unsigned y, m, day;
        fb::util()->decodeDate(d, &y, &m, &day);
        out = data::Date{static_cast<int>(y), static_cast<int>(m), static_cast<int>(day)};
        break;
      }
      case SQL_TYPE_TIME: {
        ISC_TIME t;
        std::memcpy(&t, data, 4);
        unsigned h, mi, s, f;
        fb::util()->decodeTime(t, &h, &mi, &s, &f);
        out = data::Time{static_cast<int>(h), static_cast<int>(mi), static_cast<int>(s), static_cast<int>(f)};
        break;
      }
      case SQL_TIMESTAMP: {
        ISC_TIMESTAMP ts;
        std::memcpy(&ts, data, 8);
        unsigned y, m, day, h, mi, s, f;
        fb::util()->decodeDate(ts.timestamp_date, &y, &m, &day);
        fb::util()->decodeTime(ts.timestamp_time, &h, &mi, &s, &f);
        out = data::Timestamp{{static_cast<int>(y), static_cast<int>(m), static_cast<int>(day)},
                        {static_cast<int>(h), static_cast<int>(mi), static_cast<int>(s),
                         static_cast<int>(f)}};
        break;
      }
      case SQL_BLOB: out = readBlob(data, c.subType == 1, attachment, transaction); break;
      default: out = data::Null{}; break;  // arrays and other kinds are not read
    }
  }
}

data::Value ResultReader::readBlob(const unsigned char* idBytes, bool /*text*/,
                             Firebird::IAttachment* attachment, Firebird::ITransaction* transaction) {
  ISC_QUAD id;
  std::memcpy(&id, idBytes, sizeof id);
  if (blobBuffer_.empty()) blobBuffer_.resize(64 * 1024 - 1);
  data::Bytes result;
  fb::translate([&] {
    auto* st = status_.get();
    fb::Ref<Firebird::IBlob> blob(attachment->openBlob(st, transaction, &id, 0, nullptr));
    for (;;) {
      unsigned got = 0;
      const int rc = blob->getSegment(st, static_cast<unsigned>(blobBuffer_.size()),
                                      blobBuffer_.data(), &got);
      if (rc == Firebird::IStatus::RESULT_NO_DATA) break;
      result.data.append(blobBuffer_.data(), got);
    }
    blob->close(st);
    blob.detach();  // close() released it
  });
  return result;
}

}  // namespace ostrel::db
