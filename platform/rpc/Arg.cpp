#include "platform/rpc/Arg.h"

#include "platform/rpc/RpcError.h"

namespace ostrel::rpc {

namespace {

[[noreturn]] void wrongKind(Kind wanted, Kind actual) {
  throw RpcError(std::string("Expected a value of kind ") + kindName(wanted) + ", got " +
                 kindName(actual) + ".");
}

}  // namespace

const char* kindName(Kind kind) {
  switch (kind) {
    case Kind::None: return "None";
    case Kind::Text: return "Text";
    case Kind::Integer: return "Integer";
    case Kind::Boolean: return "Boolean";
    case Kind::Int64: return "Int64";
    case Kind::Stream: return "Stream";
  }
  return "unknown";
}

Arg Arg::text(std::string value) { return {Kind::Text, std::move(value)}; }

Arg Arg::integer(std::int32_t value) { return {Kind::Integer, value}; }

Arg Arg::boolean(bool value) { return {Kind::Boolean, value}; }

Arg Arg::int64(std::int64_t value) { return {Kind::Int64, value}; }

Arg Arg::stream(StreamPtr source) { return {Kind::Stream, std::move(source)}; }

Arg Arg::defaultOf(Kind kind) {
  switch (kind) {
    case Kind::Text: return text({});
    case Kind::Integer: return integer(0);
    case Kind::Boolean: return boolean(false);
    case Kind::Int64: return int64(0);
    case Kind::Stream: return stream(nullptr);
    case Kind::None: break;
  }
  return {};
}

const std::string& Arg::asText() const {
  if (kind_ != Kind::Text) wrongKind(Kind::Text, kind_);
  return std::get<std::string>(value_);
}

std::int32_t Arg::asInteger() const {
  if (kind_ != Kind::Integer) wrongKind(Kind::Integer, kind_);
  return std::get<std::int32_t>(value_);
}

bool Arg::asBoolean() const {
  if (kind_ != Kind::Boolean) wrongKind(Kind::Boolean, kind_);
  return std::get<bool>(value_);
}

std::int64_t Arg::asInt64() const {
  if (kind_ != Kind::Int64) wrongKind(Kind::Int64, kind_);
  return std::get<std::int64_t>(value_);
}

ByteSource* Arg::asStream() const { return streamPtr().get(); }

const StreamPtr& Arg::streamPtr() const {
  if (kind_ != Kind::Stream) wrongKind(Kind::Stream, kind_);
  return std::get<StreamPtr>(value_);
}

std::string Arg::toDisplayText() const {
  switch (kind_) {
    case Kind::None: return {};
    case Kind::Text: return asText();
    case Kind::Integer: return std::to_string(asInteger());
    case Kind::Boolean: return asBoolean() ? "True" : "False";
    case Kind::Int64: return std::to_string(asInt64());
    case Kind::Stream: return asStream() ? "<stream>" : "<no stream>";
  }
  return {};
}

}  // namespace ostrel::rpc
