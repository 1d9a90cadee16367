#include "platform/rpc/Wire.h"

#include <algorithm>
#include <bit>
#include <limits>

#include "platform/rpc/RpcError.h"
#include "platform/text/LogText.h"
#include "platform/text/Utf8.h"

namespace ostrel::rpc::wire {

namespace {

// Strings and byte arrays stay in the frame body instead of being copied.
bool referenceBody(msgpack::type::object_type, std::size_t, void*) { return true; }

ProtocolError badPart(const char* what, const char* expected) {
  return ProtocolError(std::string("Malformed message: ") + what + " must be " + expected + ".");
}

constexpr std::size_t kMaxDepth = 32;

// Counts the values of one MessagePack object without building it: the
// root counts one, and an array or a map counts its announced entries as
// soon as its header is read, so a header announcing millions of entries
// is refused before anything is allocated for them.
class ValueCounter : public msgpack::null_visitor {
 public:
  explicit ValueCounter(std::size_t budget) : budget_(budget) {}

  bool start_array(std::uint32_t entries) { return enter(entries); }
  bool start_map(std::uint32_t pairs) { return enter(2 * static_cast<std::uint64_t>(pairs)); }
  bool end_array() { return leave(); }
  bool end_map() { return leave(); }

  bool overBudget() const { return overBudget_; }
  bool tooDeep() const { return tooDeep_; }

 private:
  bool enter(std::uint64_t entries) {
    count_ += entries;
    overBudget_ = count_ > budget_;
    tooDeep_ = ++depth_ > kMaxDepth;
    return !overBudget_ && !tooDeep_;
  }
  bool leave() {
    --depth_;
    return true;
  }

  std::uint64_t budget_;
  std::uint64_t count_ = 1;
  std::size_t depth_ = 0;
  bool overBudget_ = false;
  bool tooDeep_ = false;
};

msgpack::object_handle unpackWhole(std::string_view b, bool reference, std::size_t budget) {
  // Each value the decoder builds takes 24 bytes or more, whatever its
  // size on the wire; the count is checked first, without building.
  ValueCounter counter(budget);
  std::size_t scanned = 0;
  msgpack::parse(b.data(), b.size(), scanned, counter);
  if (counter.overBudget()) {
    throw ProtocolError("Malformed message: more than " + std::to_string(budget) + " values in " +
                        std::to_string(b.size()) + " bytes.");
  }
  if (counter.tooDeep()) {
    throw ProtocolError("Malformed message: nested more than " + std::to_string(kMaxDepth) + " deep.");
  }
  const std::size_t n = std::min(b.size(), budget);
  const msgpack::unpack_limit limit(n, n / 2, b.size(), b.size(), b.size(), kMaxDepth);
  std::size_t offset = 0;
  msgpack::object_handle handle;
  try {
    handle = msgpack::unpack(b.data(), b.size(), offset, reference ? referenceBody : nullptr,
                             nullptr, limit);
  } catch (const std::exception& e) {
    throw ProtocolError(std::string("Malformed message: ") + e.what() + ".");
  }
  if (offset != b.size()) throw ProtocolError("Malformed message: bytes after the message.");
  return handle;
}

}  // namespace

Packer& MessageWriter::begin(std::string_view tag, std::uint32_t size) {
  packer_.pack_array(size);
  packText(packer_, tag);
  return packer_;
}

void packText(Packer& packer, std::string_view text) {
  packer.pack_str(static_cast<std::uint32_t>(text.size()));
  packer.pack_str_body(text.data(), static_cast<std::uint32_t>(text.size()));
}

void packValidText(Packer& packer, std::string_view text) {
  if (text::isValidUtf8(text)) {
    packText(packer, text);
  } else {
    packText(packer, text::toValidUtf8(text));
  }
}

void packBytes(Packer& packer, std::string_view bytes) {
  packer.pack_bin(static_cast<std::uint32_t>(bytes.size()));
  packer.pack_bin_body(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
}

void packFloat64(Packer& packer, double value) {
  const auto bits = std::bit_cast<std::uint64_t>(value);
  char bytes[9];
  bytes[0] = static_cast<char>(0xcb);
  for (int i = 0; i < 8; ++i) bytes[1 + i] = static_cast<char>(bits >> (56 - 8 * i));
  // A body writer appends its bytes as they stand: here a whole value.
  packer.pack_bin_body(bytes, sizeof bytes);
}

std::size_t messageValueBudget(std::size_t bytes) {
  return kMessageValuesBase + bytes / kMessageBytesPerValue;
}

// No value takes less than one byte, so a data packet or a delta gets as
// many values as it has bytes.
msgpack::object_handle parseObject(std::string_view bytes) {
  return unpackWhole(bytes, false, bytes.size());
}

msgpack::object_handle parseObjectInPlace(std::string_view bytes) {
  return unpackWhole(bytes, true, bytes.size());
}

msgpack::object_handle parseNextInPlace(std::string_view bytes, std::size_t& offset) {
  if (offset >= bytes.size()) throw ProtocolError("Malformed message: it ends before its last value.");
  const std::string_view rest = bytes.substr(offset);
  ValueCounter counter(rest.size());
  std::size_t scanned = 0;
  try {
    msgpack::parse(rest.data(), rest.size(), scanned, counter);
  } catch (const std::exception& e) {
    throw ProtocolError(std::string("Malformed message: ") + e.what() + ".");
  }
  if (scanned == 0 || scanned > rest.size()) throw ProtocolError("Malformed message: a value is cut off.");
  msgpack::object_handle handle = unpackWhole(rest.substr(0, scanned), true, scanned);
  offset += scanned;
  return handle;
}

std::uint32_t readArrayHeader(std::string_view bytes, std::size_t& offset, const char* what) {
  auto byteAt = [&](std::size_t i) {
    if (offset + i >= bytes.size()) throw ProtocolError(std::string("Malformed message: ") + what + " is cut off.");
    return static_cast<std::uint8_t>(bytes[offset + i]);
  };
  const std::uint8_t first = byteAt(0);
  std::uint32_t size = 0;
  std::size_t length = 1;
  if ((first & 0xf0) == 0x90) {
    size = first & 0x0f;
  } else if (first == 0xdc) {
    size = (std::uint32_t{byteAt(1)} << 8) | byteAt(2);
    length = 3;
  } else if (first == 0xdd) {
    size = (std::uint32_t{byteAt(1)} << 24) | (std::uint32_t{byteAt(2)} << 16) | (std::uint32_t{byteAt(3)} << 8) |
           byteAt(4);
    length = 5;
  } else {
    throw ProtocolError(std::string("Malformed message: ") + what + " is not a list.");
  }
  offset += length;
  return size;
}

Message Message::parse(std::string body) {
  auto owned = std::make_unique<std::string>(std::move(body));
  Message m = parseInPlace(*owned);
  m.body_ = std::move(owned);
  return m;
}

Message Message::parseInPlace(std::string_view body) {
  Message m;
  m.handle_ = std::make_unique<msgpack::object_handle>(unpackWhole(body, true, messageValueBudget(body.size())));
  const msgpack::object& root = m.handle_->get();
  if (root.type != msgpack::type::ARRAY || root.via.array.size == 0) {
    throw ProtocolError("Malformed message: not a tagged array.");
  }
  m.tag_ = asText(root.via.array.ptr[0], "the message tag");
  return m;
}

const msgpack::object& Message::at(std::size_t index) const {
  if (index >= size()) {
    throw ProtocolError("Malformed message: " + text::quotedForLog(tag_) + " has too few parts.");
  }
  return root().via.array.ptr[index];
}

std::string_view asText(const msgpack::object& o, const char* what) {
  if (o.type != msgpack::type::STR) throw badPart(what, "text");
  return {o.via.str.ptr, o.via.str.size};
}

std::string_view asBytes(const msgpack::object& o, const char* what) {
  if (o.type == msgpack::type::BIN) return {o.via.bin.ptr, o.via.bin.size};
  if (o.type == msgpack::type::STR) return {o.via.str.ptr, o.via.str.size};
  throw badPart(what, "bytes");
}

std::int64_t asInt64(const msgpack::object& o, const char* what) {
  if (o.type == msgpack::type::NEGATIVE_INTEGER) return o.via.i64;
  if (o.type == msgpack::type::POSITIVE_INTEGER &&
      o.via.u64 <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(o.via.u64);
  }
  throw badPart(what, "a 64-bit integer");
}

std::int32_t asInt32(const msgpack::object& o, const char* what) {
  const bool isInt =
      o.type == msgpack::type::NEGATIVE_INTEGER || o.type == msgpack::type::POSITIVE_INTEGER;
  if (isInt) {
    const std::int64_t v = asInt64(o, what);
    if (v >= std::numeric_limits<std::int32_t>::min() &&
        v <= std::numeric_limits<std::int32_t>::max()) {
      return static_cast<std::int32_t>(v);
    }
  }
  throw badPart(what, "a 32-bit integer");
}

bool asBool(const msgpack::object& o, const char* what) {
  if (o.type != msgpack::type::BOOLEAN) throw badPart(what, "a Boolean");
  return o.via.boolean;
}

const msgpack::object_array& asArray(const msgpack::object& o, const char* what) {
  if (o.type != msgpack::type::ARRAY) throw badPart(what, "an array");
  return o.via.array;
}

}  // namespace ostrel::rpc::wire
