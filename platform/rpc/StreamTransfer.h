#pragma once
// Typed values on the wire, and byte streams as a run of "chunk" frames
// closed by "end" (or "abort" when the sender could not read its source).

#include <cstdint>
#include <optional>
#include <string>

#include "platform/rpc/Arg.h"
#include "platform/rpc/FrameChannel.h"
#include "platform/rpc/RpcError.h"
#include "platform/rpc/Streams.h"
#include "platform/rpc/Wire.h"

namespace ostrel::rpc {

// The sender of a stream gave up part way ("abort"); the stream is over
// and the conversation can go on.
class StreamAborted : public RemoteError {
 public:
  using RemoteError::RemoteError;
};

// A stream brought more bytes than the receiver allows; the rest of it was
// not read, so the conversation cannot go on.
class StreamTooLong : public ProtocolError {
 public:
  using ProtocolError::ProtocolError;
};

// The receiver's sink failed (a full disk, say); the stream was read past,
// so the conversation can go on.
class StreamSinkError : public RpcError {
 public:
  using RpcError::RpcError;
};

// [kind, value]. A stream is [5, byte count] (-1 when not known in
// advance) with its chunks sent after the message, or [5, nil] for no
// stream.
void packArg(wire::Packer& packer, const Arg& value);
// The same for a value the server sends back (a result, an out value):
// its text is UTF-8 on the wire, each ill-formed sequence as U+FFFD.
void packResultArg(wire::Packer& packer, const Arg& value);

struct ArgHeader {
  Arg value;                  // a stream argument holds no source yet
  bool streamFollows = false;
  std::int64_t declaredSize = -1;
};
ArgHeader unpackArg(const msgpack::object& object);

// Sends `source` to its end as chunk frames and "end". When reading the
// source fails it sends "abort" with the error text and returns that text.
std::optional<std::string> sendStream(FrameChannel& channel, ByteSource& source);

// Writes the chunks of one stream into `sink` until "end" and returns the
// byte count. A stream longer than `limit` (or announced so) raises
// StreamTooLong, one not of its declared size a ProtocolError. "abort"
// raises StreamAborted; a sink that fails raises StreamSinkError once the
// rest of the stream has been read past. The channel's stall timeout
// applies between chunks too.
std::uint64_t receiveStream(FrameChannel& channel, ByteSink& sink, std::int64_t declaredSize,
                            std::uint64_t limit, const Deadline& deadline = {});

}  // namespace ostrel::rpc
