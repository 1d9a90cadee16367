#include "platform/rpc/PacketCodec.h"

#include <cstring>

#include "platform/rpc/RpcError.h"
#include "platform/text/Utf8.h"

namespace ostrel::rpc {

namespace {

// MessagePack extension types for the values that have no native form.
enum ExtType : std::int8_t { kInt64 = 1, kNumeric = 2, kDate = 3, kTime = 4, kTimestamp = 5 };

void putBigEndian(char* out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) *out++ = static_cast<char>((v >> (8 * i)) & 0xff);
}

std::uint64_t getBigEndian(const char* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

// 4 bytes.
void putDate(char* out, const data::Date& d) {
  putBigEndian(out, static_cast<std::uint16_t>(d.year), 2);
  out[2] = static_cast<char>(d.month);
  out[3] = static_cast<char>(d.day);
}

// 5 bytes.
void putTime(char* out, const data::Time& t) {
  out[0] = static_cast<char>(t.hour);
  out[1] = static_cast<char>(t.minute);
  out[2] = static_cast<char>(t.second);
  putBigEndian(out + 3, static_cast<std::uint16_t>(t.fraction), 2);
}

data::Date getDate(const char* p) {
  return {static_cast<std::int16_t>(getBigEndian(p, 2)), static_cast<unsigned char>(p[2]),
          static_cast<unsigned char>(p[3])};
}

data::Time getTime(const char* p) {
  return {static_cast<unsigned char>(p[0]), static_cast<unsigned char>(p[1]),
          static_cast<unsigned char>(p[2]), static_cast<int>(getBigEndian(p + 3, 2))};
}

void packExt(wire::Packer& packer, ExtType type, const char* body, std::uint32_t size) {
  packer.pack_ext(size, type);
  packer.pack_ext_body(body, size);
}

struct ValuePacker {
  wire::Packer& p;
  void operator()(const data::Null&) const { p.pack_nil(); }
  void operator()(bool v) const { v ? p.pack_true() : p.pack_false(); }
  void operator()(std::int32_t v) const { p.pack_int32(v); }
  void operator()(std::int64_t v) const {
    char b[8];
    putBigEndian(b, static_cast<std::uint64_t>(v), 8);
    packExt(p, kInt64, b, sizeof b);
  }
  void operator()(double v) const { wire::packFloat64(p, v); }
  void operator()(const data::Numeric& v) const {
    char b[9];
    putBigEndian(b, static_cast<std::uint64_t>(v.unscaled), 8);
    b[8] = static_cast<char>(static_cast<std::int8_t>(v.scale));
    packExt(p, kNumeric, b, sizeof b);
  }
  // Text is UTF-8 on the wire; a text value that is not (bytes of no
  // stated encoding) goes as its bytes, unchanged.
  void operator()(const std::string& v) const {
    if (text::isValidUtf8(v)) {
      p.pack_str(static_cast<std::uint32_t>(v.size()));
      p.pack_str_body(v.data(), static_cast<std::uint32_t>(v.size()));
    } else {
      wire::packBytes(p, v);
    }
  }
  void operator()(const data::Date& v) const {
    char b[4];
    putDate(b, v);
    packExt(p, kDate, b, sizeof b);
  }
  void operator()(const data::Time& v) const {
    char b[5];
    putTime(b, v);
    packExt(p, kTime, b, sizeof b);
  }
  void operator()(const data::Timestamp& v) const {
    char b[9];
    putDate(b, v.date);
    putTime(b + 4, v.time);
    packExt(p, kTimestamp, b, sizeof b);
  }
  void operator()(const data::Bytes& v) const { wire::packBytes(p, v.data); }
};

data::Value unpackExt(const msgpack::object_ext& ext) {
  const char* d = ext.data();
  const std::uint32_t n = ext.size;
  auto need = [&](std::uint32_t size) {
    if (n != size) throw ProtocolError("Malformed value: an extension value of the wrong size.");
  };
  switch (ext.type()) {
    case kInt64: need(8); return static_cast<std::int64_t>(getBigEndian(d, 8));
    case kNumeric:
      need(9);
      return data::Numeric{static_cast<std::int64_t>(getBigEndian(d, 8)), static_cast<std::int8_t>(d[8])};
    case kDate: need(4); return getDate(d);
    case kTime: need(5); return getTime(d);
    case kTimestamp: need(9); return data::Timestamp{getDate(d), getTime(d + 4)};
    default: break;
  }
  throw ProtocolError("Malformed value: unknown extension type " + std::to_string(ext.type()) + ".");
}

void packFields(wire::Packer& p, const std::vector<data::FieldDef>& fields) {
  p.pack_array(static_cast<std::uint32_t>(fields.size()));
  for (const auto& f : fields) {
    p.pack_array(5);
    wire::packValidText(p, f.name);
    p.pack_int(static_cast<int>(f.type));
    p.pack_int(f.size);
    p.pack_int(f.scale);
    f.required ? p.pack_true() : p.pack_false();
  }
}

std::vector<data::FieldDef> unpackFields(const msgpack::object& o) {
  const auto& list = wire::asArray(o, "the field list");
  std::vector<data::FieldDef> fields;
  fields.reserve(list.size);
  for (std::uint32_t i = 0; i < list.size; ++i) {
    const auto& f = wire::asArray(list.ptr[i], "a field description");
    if (f.size != 5) throw ProtocolError("Malformed message: a field description needs 5 parts.");
    data::FieldDef def;
    def.name = text::toValidUtf8(wire::asText(f.ptr[0], "a field name"));
    const int type = wire::asInt32(f.ptr[1], "a field type");
    if (type < 0 || type > static_cast<int>(data::FieldType::Timestamp)) {
      throw ProtocolError("Malformed message: unknown field type " + std::to_string(type) + ".");
    }
    def.type = static_cast<data::FieldType>(type);
    def.size = wire::asInt32(f.ptr[2], "a field size");
    def.scale = wire::asInt32(f.ptr[3], "a field scale");
    def.required = wire::asBool(f.ptr[4], "a field's required flag");
    fields.push_back(std::move(def));
  }
  return fields;
}

void packRow(wire::Packer& p, const data::Row& row) {
  p.pack_array(static_cast<std::uint32_t>(row.size()));
  for (const auto& v : row) packValue(p, v);
}

data::Row unpackRow(const msgpack::object& o, std::size_t width) {
  const auto& values = wire::asArray(o, "a row");
  if (values.size != width) {
    throw ProtocolError("Malformed message: a row has " + std::to_string(values.size) +
                        " values for " + std::to_string(width) + " fields.");
  }
  data::Row row;
  row.reserve(width);
  for (std::uint32_t i = 0; i < values.size; ++i) row.push_back(unpackValue(values.ptr[i]));
  return row;
}

}  // namespace

void packValue(wire::Packer& packer, const data::Value& value) { std::visit(ValuePacker{packer}, value); }

data::Value unpackValue(const msgpack::object& o) {
  switch (o.type) {
    case msgpack::type::NIL: return data::Null{};
    case msgpack::type::BOOLEAN: return o.via.boolean;
    case msgpack::type::POSITIVE_INTEGER:
    case msgpack::type::NEGATIVE_INTEGER: return wire::asInt32(o, "an Integer value");
    case msgpack::type::FLOAT32:
    case msgpack::type::FLOAT64: return o.via.f64;
    case msgpack::type::STR: {
      // Text is UTF-8; a str that is not reads as the bytes it holds.
      std::string text(o.via.str.ptr, o.via.str.size);
      if (text::isValidUtf8(text)) return text;
      return data::Bytes{std::move(text)};
    }
    case msgpack::type::BIN: return data::Bytes{std::string(o.via.bin.ptr, o.via.bin.size)};
    case msgpack::type::EXT: return unpackExt(o.via.ext);
    default: break;
  }
  throw ProtocolError("Malformed value: unexpected MessagePack type.");
}

std::string encodePacket(const data::DataPacket& packet) {
  wire::StringBuffer buffer;
  buffer.data.reserve(256 + packet.rows.size() * packet.fields.size() * 16);
  wire::Packer p(buffer);
  // Column by column: values of one column lie together, so the transport's
  // compression finds them alike (a fetch takes well under half the bytes).
  p.pack_array(3);
  packFields(p, packet.fields);
  const std::size_t width = packet.fields.size();
  for (const auto& row : packet.rows) {
    if (row.size() != width) {
      throw ProtocolError("A row has " + std::to_string(row.size()) + " values for " + std::to_string(width) +
                          " fields.");
    }
  }
  p.pack_uint32(static_cast<std::uint32_t>(packet.rows.size()));
  p.pack_array(static_cast<std::uint32_t>(width));
  for (std::size_t c = 0; c < width; ++c) {
    p.pack_array(static_cast<std::uint32_t>(packet.rows.size()));
    for (const auto& row : packet.rows) packValue(p, row[c]);
  }
  return std::move(buffer.data);
}

data::DataPacket decodePacket(std::string_view bytes) {
  const msgpack::object_handle h = wire::parseObjectInPlace(bytes);
  const auto& parts = wire::asArray(h.get(), "a data packet");
  if (parts.size != 3) throw ProtocolError("Malformed message: a data packet needs 3 parts.");
  data::DataPacket packet;
  packet.fields = unpackFields(parts.ptr[0]);
  const std::size_t width = packet.fields.size();
  const std::int64_t count = wire::asInt64(parts.ptr[1], "a row count");
  const auto& columns = wire::asArray(parts.ptr[2], "the column list");
  // Rows live in the columns: a packet without fields has none.
  if (count < 0 || (width == 0 && count != 0)) {
    throw ProtocolError("Malformed message: a data packet of " + std::to_string(width) + " fields cannot hold " +
                        std::to_string(count) + " rows.");
  }
  if (columns.size != width) {
    throw ProtocolError("Malformed message: a data packet has " + std::to_string(columns.size) +
                        " columns for " + std::to_string(width) + " fields.");
  }
  for (std::uint32_t c = 0; c < columns.size; ++c) {
    if (wire::asArray(columns.ptr[c], "a column").size != count) {
      throw ProtocolError("Malformed message: a column of a data packet does not hold its " +
                          std::to_string(count) + " rows.");
    }
  }
  packet.rows.assign(static_cast<std::size_t>(count), data::Row{});
  for (auto& row : packet.rows) row.reserve(width);
  for (std::uint32_t c = 0; c < columns.size; ++c) {
    const auto& column = columns.ptr[c].via.array;
    for (std::uint32_t r = 0; r < column.size; ++r) packet.rows[r].push_back(unpackValue(column.ptr[r]));
  }
  return packet;
}

std::string encodeDelta(const data::Delta& delta) {
  wire::StringBuffer buffer;
  wire::Packer p(buffer);
  p.pack_array(2);
  packFields(p, delta.fields);
  p.pack_array(static_cast<std::uint32_t>(delta.rows.size()));
  for (const auto& row : delta.rows) {
    p.pack_array(4);
    p.pack_int(static_cast<int>(row.kind));
    packRow(p, row.original);
    packRow(p, row.current);
    p.pack_array(static_cast<std::uint32_t>(row.changed.size()));
    for (bool c : row.changed) c ? p.pack_true() : p.pack_false();
  }
  return std::move(buffer.data);
}

namespace {

// What a changed row takes in memory, near enough to bound a delta.
std::size_t approximateBytes(const data::DeltaRow& row) {
  std::size_t bytes = sizeof(data::DeltaRow) + (row.original.size() + row.current.size()) * sizeof(data::Value) +
                      row.changed.size() / 8;
  for (const data::Row* values : {&row.original, &row.current}) {
    for (const data::Value& v : *values) {
      if (const auto* text = std::get_if<std::string>(&v)) bytes += text->size();
      if (const auto* raw = std::get_if<data::Bytes>(&v)) bytes += raw->data.size();
    }
  }
  return bytes;
}

}  // namespace

data::Delta decodeDelta(std::string_view bytes, std::size_t maxDecodedBytes, memory::MemoryReservation* hold) {
  std::size_t offset = 0;
  if (wire::readArrayHeader(bytes, offset, "a delta") != 2) {
    throw ProtocolError("Malformed message: a delta needs 2 parts.");
  }
  data::Delta delta;
  delta.fields = unpackFields(wire::parseNextInPlace(bytes, offset).get());
  const std::size_t width = delta.fields.size();
  const std::uint32_t count = wire::readArrayHeader(bytes, offset, "the change list");
  if (count > bytes.size() - offset) {
    throw ProtocolError("Malformed message: " + std::to_string(count) + " changed rows in " +
                        std::to_string(bytes.size() - offset) + " bytes.");
  }
  std::size_t decoded = sizeof(data::Delta);
  for (std::uint32_t i = 0; i < count; ++i) {
    const msgpack::object_handle handle = wire::parseNextInPlace(bytes, offset);
    const auto& r = wire::asArray(handle.get(), "a changed row");
    if (r.size != 4) throw ProtocolError("Malformed message: a changed row needs 4 parts.");
    data::DeltaRow row;
    const int kind = wire::asInt32(r.ptr[0], "a change kind");
    if (kind < 0 || kind > static_cast<int>(data::ChangeKind::Delete)) {
      throw ProtocolError("Malformed message: unknown change kind " + std::to_string(kind) + ".");
    }
    row.kind = static_cast<data::ChangeKind>(kind);
    // An insert has no original values and a delete no current ones.
    const auto& original = wire::asArray(r.ptr[1], "original values");
    if (original.size > 0) row.original = unpackRow(r.ptr[1], width);
    const auto& current = wire::asArray(r.ptr[2], "current values");
    if (current.size > 0) row.current = unpackRow(r.ptr[2], width);
    const auto& changed = wire::asArray(r.ptr[3], "the changed flags");
    if (changed.size != 0 && changed.size != width) {
      throw ProtocolError("Malformed message: changed flags do not match the fields.");
    }
    for (std::uint32_t k = 0; k < changed.size; ++k) {
      row.changed.push_back(wire::asBool(changed.ptr[k], "a changed flag"));
    }
    // The row list grows by doubling: its spare room counts too.
    const std::size_t rowBytes = approximateBytes(row) + sizeof(data::DeltaRow);
    decoded += rowBytes;
    if (decoded > maxDecodedBytes) {
      throw ProtocolError("The delta takes more than " + std::to_string(maxDecodedBytes >> 20) +
                          " MB of memory to decode; send its changes in smaller deltas.");
    }
    if (hold) hold->grow(rowBytes);
    delta.rows.push_back(std::move(row));
  }
  if (offset != bytes.size()) throw ProtocolError("Malformed message: bytes after the message.");
  return delta;
}

void packApplyResult(wire::Packer& packer, const data::ApplyResult& result) {
  packer.pack_int(result.errorCount);
  packer.pack_array(static_cast<std::uint32_t>(result.errors.size()));
  for (const auto& e : result.errors) wire::packValidText(packer, e);
}

data::ApplyResult unpackApplyResult(const msgpack::object& errorCount, const msgpack::object& errors) {
  data::ApplyResult result;
  result.errorCount = wire::asInt32(errorCount, "the error count");
  const auto& list = wire::asArray(errors, "the error list");
  for (std::uint32_t i = 0; i < list.size; ++i) {
    result.errors.emplace_back(wire::asText(list.ptr[i], "an error text"));
  }
  return result;
}

}  // namespace ostrel::rpc
