#include "platform/rpc/Wire.h"

#include <limits>

#include "platform/rpc/RpcError.h"

namespace ostrel::rpc::wire {

namespace {

// Strings and byte arrays stay in the frame body instead of being copied.
bool referenceBody(msgpack::type::object_type, std::size_t, void*) { return true; }

ProtocolError badPart(const char* what, const char* expected) {
  return ProtocolError(std::string("Malformed message: ") + what + " must be " + expected + ".");
}

msgpack::object_handle unpackWhole(std::string_view b, bool reference) {
  // No container can hold more elements than the body has bytes, so these
  // limits stop a tiny frame from asking for a huge allocation.
  const std::size_t n = b.size();
  const msgpack::unpack_limit limit(n, n / 2, n, n, n, 32);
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

void packBytes(Packer& packer, std::string_view bytes) {
  packer.pack_bin(static_cast<std::uint32_t>(bytes.size()));
  packer.pack_bin_body(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
}

msgpack::object_handle parseObject(std::string_view bytes) { return unpackWhole(bytes, false); }

msgpack::object_handle parseObjectInPlace(std::string_view bytes) { return unpackWhole(bytes, true); }

Message Message::parse(std::string body) {
  Message m;
  m.body_ = std::make_unique<std::string>(std::move(body));
  m.handle_ = std::make_unique<msgpack::object_handle>(unpackWhole(*m.body_, true));
  const msgpack::object& root = m.handle_->get();
  if (root.type != msgpack::type::ARRAY || root.via.array.size == 0) {
    throw ProtocolError("Malformed message: not a tagged array.");
  }
  m.tag_ = asText(root.via.array.ptr[0], "the message tag");
  return m;
}

const msgpack::object& Message::at(std::size_t index) const {
  if (index >= size()) {
    throw ProtocolError("Malformed message: \"" + std::string(tag_) + "\" has too few parts.");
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
