#pragma once
// A typed parameter or result of a remote method: text (UTF-8), Integer
// (32-bit), Boolean, Int64, or a byte stream.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "platform/rpc/Streams.h"

namespace ostrel::rpc {

// The numbers are the kind codes on the wire.
enum class Kind : std::uint8_t { None = 0, Text = 1, Integer = 2, Boolean = 3, Int64 = 4, Stream = 5 };

// "None", "Text", "Integer", "Boolean", "Int64", "Stream".
const char* kindName(Kind kind);

using StreamPtr = std::shared_ptr<ByteSource>;

class Arg {
 public:
  Arg() = default;  // Kind::None: no value (a method without result)

  static Arg text(std::string value);
  static Arg integer(std::int32_t value);
  static Arg boolean(bool value);
  static Arg int64(std::int64_t value);
  // A stream argument or result; a null pointer means "no stream".
  static Arg stream(StreamPtr source);
  static Arg bytes(std::string value) { return stream(std::make_shared<MemorySource>(std::move(value))); }
  // The file's content as a stream; throws when it cannot be opened.
  static Arg file(const std::filesystem::path& path) { return stream(std::make_shared<FileSource>(path)); }
  // The neutral value of a kind: "", 0, False, 0, no stream.
  static Arg defaultOf(Kind kind);

  Kind kind() const { return kind_; }

  // Each throws RpcError naming both kinds when the value is of another kind.
  const std::string& asText() const;
  std::int32_t asInteger() const;
  bool asBoolean() const;
  std::int64_t asInt64() const;
  // The stream, or null for "no stream".
  ByteSource* asStream() const;
  const StreamPtr& streamPtr() const;

  // The value as text for display: numbers in decimal, "True"/"False",
  // a stream as "<stream>" or "<no stream>".
  std::string toDisplayText() const;

 private:
  using Storage = std::variant<std::monostate, std::string, std::int32_t, bool, std::int64_t, StreamPtr>;
  Arg(Kind kind, Storage value) : kind_(kind), value_(std::move(value)) {}

  Kind kind_ = Kind::None;
  Storage value_;
};

}  // namespace ostrel::rpc
