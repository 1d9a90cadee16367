#pragma once
// Building and reading the MessagePack messages that frames carry. Every
// message is an array whose first element is a short text tag ("call",
// "result", "chunk", ...); see docs/PROTOCOL.md.

#include <msgpack.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace ostrel::rpc::wire {

inline constexpr char kProtocolName[] = "ostrel-rpc";
// 3: bodies are compressed before they are enciphered, and the PC1
// keystream runs on across the frames of each direction.
inline constexpr std::int64_t kProtocolVersion = 3;
// Sent through the filters once they are up; a peer with another PC1 key
// reads garbage here instead.
inline constexpr char kCheckText[] = "ostrel-rpc-check";
// Byte streams travel in chunks of at most this many bytes.
inline constexpr std::size_t kChunkSize = 64 * 1024;
inline constexpr std::uint32_t kDefaultMaxFrameSize = 64u << 20;
// The frame limit of a connection that has not logged in yet. The largest
// frame of a handshake is 135 bytes with RSA-1024 (520 with RSA-4096); the
// connect message grows with the user name, password and account, hence
// the room.
inline constexpr std::uint32_t kDefaultMaxLoginFrameSize = 16u << 10;

// A message holds few values (its tag, a name, a handful of arguments),
// while the decoder spends 24 bytes or more on each value however small
// it is on the wire. A message of n bytes may hold at most
// kMessageValuesBase + n / kMessageBytesPerValue values, so decoding a
// message never costs more than a few times its size.
inline constexpr std::size_t kMessageValuesBase = 256;
inline constexpr std::size_t kMessageBytesPerValue = 8;
std::size_t messageValueBudget(std::size_t bytes);

// A growing byte buffer the MessagePack packer writes into.
struct StringBuffer {
  std::string data;
  void write(const char* bytes, std::size_t size) { data.append(bytes, size); }
};

using Packer = msgpack::packer<StringBuffer>;

class MessageWriter {
 public:
  MessageWriter() : packer_(buffer_) {}
  MessageWriter(const MessageWriter&) = delete;
  MessageWriter& operator=(const MessageWriter&) = delete;

  Packer& pack() { return packer_; }
  // Starts the message: an array of `size` elements whose first is `tag`.
  Packer& begin(std::string_view tag, std::uint32_t size);
  std::string take() { return std::move(buffer_.data); }
  // Room for a message of `bytes` bytes, so that packing a large value
  // does not grow the buffer step by step.
  void reserve(std::size_t bytes) { buffer_.data.reserve(bytes); }

 private:
  StringBuffer buffer_;
  Packer packer_;
};

void packText(Packer& packer, std::string_view text);
// Text as a str that is UTF-8 whatever `text` holds: each ill-formed
// sequence (bytes of another encoding in a database's error message or in
// a method's text result) goes as U+FFFD, so that a strict reader can read
// the message.
void packValidText(Packer& packer, std::string_view text);
void packBytes(Packer& packer, std::string_view bytes);
// A double as a MessagePack float 64, whatever its value. (The packer's own
// pack_double writes a double without a fraction as an integer, which
// reads back as another kind, or not at all past the 32-bit range.)
void packFloat64(Packer& packer, double value);

// A received message. Strings and byte arrays inside it point into the
// frame body it keeps.
class Message {
 public:
  // Throws ProtocolError when `body` is not exactly one MessagePack array
  // that starts with a text tag, holds more values than
  // messageValueBudget(body.size()) or nests more than 32 deep.
  static Message parse(std::string body);
  // The same without taking the body: the message points into `body`,
  // which must outlive it and stay unchanged meanwhile.
  static Message parseInPlace(std::string_view body);

  std::string_view tag() const { return tag_; }
  std::size_t size() const { return root().via.array.size; }
  // Element `index`; throws ProtocolError when the message is too short.
  const msgpack::object& at(std::size_t index) const;
  const msgpack::object& root() const { return handle_->get(); }

 private:
  std::unique_ptr<std::string> body_;
  std::unique_ptr<msgpack::object_handle> handle_;
  std::string_view tag_;
};

// One whole MessagePack object (a data packet, a delta) of at most as many
// values as it has bytes, nested at most 32 deep; its strings are copies.
// Throws ProtocolError.
msgpack::object_handle parseObject(std::string_view bytes);
// The same, with strings and byte arrays pointing into `bytes`, which must
// outlive the handle; for readers that copy what they keep.
msgpack::object_handle parseObjectInPlace(std::string_view bytes);
// The object that starts at `offset` in `bytes`, checked as
// parseObjectInPlace() checks a whole one; moves `offset` past it. For
// readers that take a long list one element at a time.
msgpack::object_handle parseNextInPlace(std::string_view bytes, std::size_t& offset);
// The size of the array header at `offset` in `bytes`; moves `offset` past
// the header. Throws ProtocolError naming `what` when no array starts there.
std::uint32_t readArrayHeader(std::string_view bytes, std::size_t& offset, const char* what);

// Checked readers of message parts; each throws ProtocolError naming
// `what` when the object has another type or is out of range.
std::string_view asText(const msgpack::object& o, const char* what);
std::string_view asBytes(const msgpack::object& o, const char* what);  // bin or str
std::int64_t asInt64(const msgpack::object& o, const char* what);
std::int32_t asInt32(const msgpack::object& o, const char* what);
bool asBool(const msgpack::object& o, const char* what);
const msgpack::object_array& asArray(const msgpack::object& o, const char* what);
inline bool isNil(const msgpack::object& o) { return o.type == msgpack::type::NIL; }

}  // namespace ostrel::rpc::wire
