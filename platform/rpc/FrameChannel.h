#pragma once
// Frames over a socket: a 4-byte big-endian body length, then the body.
// Once the handshake has set the filters up, every body passes through them:
// in send order (compression first, see inSendOrder) on send, in reverse
// order on receive. Filters carry state from frame to frame (the PC1
// keystream), so every filtered frame sent must reach the peer and every
// one received must be read through them, in order.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/rpc/RpcError.h"
#include "platform/rpc/Socket.h"
#include "platform/rpc/Wire.h"
#include "platform/rpc/filters/TransportFilter.h"

namespace ostrel::rpc {

// The byte stream cannot be read as frames any more (a length over the
// limit, or a frame cut off by the end of the connection).
class FrameError : public ProtocolError {
 public:
  using ProtocolError::ProtocolError;
};

class FrameChannel {
 public:
  FrameChannel(std::unique_ptr<Socket> socket, std::uint32_t maxFrameSize);

  Socket& socket() { return *socket_; }
  std::uint32_t maxFrameSize() const { return maxFrameSize_; }

  void setFilters(FilterList filters);
  bool filtersOn() const { return filtersOn_; }
  // The filter with this id, or null.
  TransportFilter* filter(std::string_view id);

  // Sends a body through the filters when they are on.
  void send(std::string body);
  // Sends a body as it stands, whatever the filters.
  void sendPlain(std::string body);

  // The next body, through the filters when they are on; nullopt when the
  // peer closed cleanly between frames. Throws FrameError, FilterError,
  // TimedOut or ConnectionClosed.
  std::optional<std::string> receiveBody(const Deadline& deadline = {});
  std::optional<std::string> receivePlainBody(const Deadline& deadline = {});

  // The next message; a clean close is ConnectionClosed here.
  wire::Message receive(const Deadline& deadline = {});
  wire::Message receivePlain(const Deadline& deadline = {});

 private:
  std::optional<std::string> readFrame(const Deadline& deadline);
  void writeFrame(const std::string& body);

  std::unique_ptr<Socket> socket_;
  std::uint32_t maxFrameSize_;
  FilterList filters_;
  bool filtersOn_ = false;
};

}  // namespace ostrel::rpc
