#include "platform/rpc/StreamTransfer.h"

#include <exception>
#include <vector>

#include "platform/text/LogText.h"

namespace ostrel::rpc {

namespace {

// A chunk message beyond its bytes: the array, the tag and the bin header.
constexpr std::size_t kChunkFrameOverhead = 16;

}  // namespace

void packArg(wire::Packer& p, const Arg& value) {
  p.pack_array(2);
  p.pack_int(static_cast<int>(value.kind()));
  switch (value.kind()) {
    case Kind::None: p.pack_nil(); break;
    case Kind::Text: wire::packText(p, value.asText()); break;
    case Kind::Integer: p.pack_int32(value.asInteger()); break;
    case Kind::Boolean: value.asBoolean() ? p.pack_true() : p.pack_false(); break;
    case Kind::Int64: p.pack_int64(value.asInt64()); break;
    case Kind::Stream: {
      ByteSource* source = value.asStream();
      if (source == nullptr) {
        p.pack_nil();
      } else {
        const auto size = source->size();
        p.pack_int64(size ? static_cast<std::int64_t>(*size) : -1);
      }
      break;
    }
  }
}

void packResultArg(wire::Packer& p, const Arg& value) {
  if (value.kind() != Kind::Text) return packArg(p, value);
  p.pack_array(2);
  p.pack_int(static_cast<int>(Kind::Text));
  wire::packValidText(p, value.asText());
}

ArgHeader unpackArg(const msgpack::object& object) {
  const auto& pair = wire::asArray(object, "a typed value");
  if (pair.size != 2) throw ProtocolError("Malformed message: a typed value needs 2 parts.");
  const int code = wire::asInt32(pair.ptr[0], "a kind code");
  const msgpack::object& v = pair.ptr[1];
  ArgHeader h;
  switch (static_cast<Kind>(code)) {
    case Kind::None:
      if (!wire::isNil(v)) throw ProtocolError("Malformed message: a None value must be nil.");
      return h;
    case Kind::Text: h.value = Arg::text(std::string(wire::asText(v, "a Text value"))); return h;
    case Kind::Integer: h.value = Arg::integer(wire::asInt32(v, "an Integer value")); return h;
    case Kind::Boolean: h.value = Arg::boolean(wire::asBool(v, "a Boolean value")); return h;
    case Kind::Int64: h.value = Arg::int64(wire::asInt64(v, "an Int64 value")); return h;
    case Kind::Stream:
      h.value = Arg::stream(nullptr);
      if (!wire::isNil(v)) {
        h.streamFollows = true;
        h.declaredSize = wire::asInt64(v, "a stream size");
        if (h.declaredSize < -1) throw ProtocolError("Malformed message: a negative stream size.");
      }
      return h;
  }
  throw ProtocolError("Malformed message: unknown kind code " + std::to_string(code) + ".");
}

std::optional<std::string> sendStream(FrameChannel& channel, ByteSource& source) {
  std::vector<char> piece(wire::kChunkSize);
  for (;;) {
    std::size_t n = 0;
    try {
      n = source.read(piece.data(), piece.size());
    } catch (const std::exception& e) {
      wire::MessageWriter w;
      wire::packText(w.begin("abort", 2), e.what());
      channel.send(w.take());
      return std::string(e.what());
    }
    if (n == 0) break;
    wire::MessageWriter w;
    w.reserve(n + kChunkFrameOverhead);
    wire::packBytes(w.begin("chunk", 2), std::string_view(piece.data(), n));
    channel.send(w.take());
  }
  wire::MessageWriter w;
  w.begin("end", 1);
  channel.send(w.take());
  return std::nullopt;
}

std::uint64_t receiveStream(FrameChannel& channel, ByteSink& sink, std::int64_t declaredSize,
                            std::uint64_t limit, const Deadline& deadline) {
  auto tooLong = [&] {
    return StreamTooLong("A stream exceeds the limit of " + std::to_string(limit) + " bytes.");
  };
  if (declaredSize > 0 && static_cast<std::uint64_t>(declaredSize) > limit) throw tooLong();
  std::uint64_t total = 0;
  std::optional<std::string> sinkError;
  std::string frame;  // every chunk is read into this one buffer
  for (;;) {
    const wire::Message m = channel.receiveInto(frame, deadline);
    if (m.tag() == "chunk") {
      const std::string_view bytes = wire::asBytes(m.at(1), "a chunk");
      total += bytes.size();
      if (total > limit) throw tooLong();
      if (!sinkError) {
        try {
          sink.write(bytes.data(), bytes.size());
        } catch (const std::exception& e) {
          sinkError = e.what();
        }
      }
    } else if (m.tag() == "end") {
      break;
    } else if (m.tag() == "abort") {
      throw StreamAborted("The stream was aborted by its sender: " +
                          text::quotedForLog(wire::asText(m.at(1), "an abort reason")));
    } else {
      throw ProtocolError("Unexpected " + text::quotedForLog(m.tag()) + " inside a stream.");
    }
  }
  if (declaredSize >= 0 && total != static_cast<std::uint64_t>(declaredSize)) {
    throw ProtocolError("A stream announced " + std::to_string(declaredSize) + " bytes but carried " +
                        std::to_string(total) + ".");
  }
  if (sinkError) throw StreamSinkError(*sinkError);
  return total;
}

}  // namespace ostrel::rpc
