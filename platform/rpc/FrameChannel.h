#pragma once
// Frames over a socket: a 4-byte big-endian body length, then the body.
// Once the handshake has set the filters up, every body passes through them:
// in send order (compression first, see inSendOrder) on send, in reverse
// order on receive. Filters carry state from frame to frame (the PC1
// keystream), so every filtered frame sent must reach the peer and every
// one received must be read through them, in order.
//
// A frame is read as its bytes arrive: its announced length is checked
// against the receive limit, but memory grows only with the bytes that
// came. The receive limit also bounds what a compressed body may inflate
// to, so a small frame cannot unpack into a large one.
//
// With a memory budget set, the memory a received frame takes (its bytes
// as they come, and what it inflates to) is taken from the budget first:
// a frame that finds no room within the budget's wait limit is refused
// with MemoryBudgetSpent. The frame's share stays held until the next
// receive, or until the caller takes it over with takeReceivedMemory().

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/memory/MemoryBudget.h"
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

// What a receive waits for before the first byte of its frame.
enum class FrameWait {
  Due,   // a frame due now (a reply, the next chunk of a stream): the stall timeout applies
  Idle,  // the next request of a session, which may be long in coming: only the deadline applies
};

class FrameChannel {
 public:
  // Both limits start at `maxFrameSize`.
  FrameChannel(std::unique_ptr<Socket> socket, std::uint32_t maxFrameSize);

  Socket& socket() { return *socket_; }
  // The largest body this end sends.
  std::uint32_t maxFrameSize() const { return maxFrameSize_; }
  // The largest body this end receives, before and after the filters.
  std::uint32_t receiveLimit() const { return receiveLimit_; }
  void setReceiveLimit(std::uint32_t limit);
  // Once a frame has begun (or, with FrameWait::Due, before it begins), a
  // peer that sends nothing for this long ends the receive with
  // TransferStalled. Zero: no limit (the default).
  void setStallTimeout(std::chrono::milliseconds timeout) { stallTimeout_ = timeout; }

  // Received frames take their memory from `budget` from now on; null:
  // they are not counted (the default).
  void setMemoryBudget(memory::MemoryBudget* budget);
  // What the last frame received holds of the budget, handed to the
  // caller, which keeps it while it keeps the frame's body.
  memory::MemoryReservation takeReceivedMemory() { return std::move(received_); }
  memory::MemoryBudget* memoryBudget() const { return budget_; }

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
  // TimedOut (TransferStalled) or ConnectionClosed.
  std::optional<std::string> receiveBody(const Deadline& deadline = {},
                                         FrameWait wait = FrameWait::Due);
  // Without filters; the wait for its first byte is FrameWait::Idle.
  std::optional<std::string> receivePlainBody(const Deadline& deadline = {});

  // Without waiting: takes in what has come of the next frame, and returns
  // its body (through the filters when they are on) once the whole frame
  // is there, else nullopt. Throws FrameError (a length over the limit, a
  // frame cut off by the close), FilterError, or ConnectionClosed when the
  // peer closed between frames.
  std::optional<std::string> receiveBodyIfComplete();
  // Whether a frame has begun to arrive and is not complete yet.
  bool framePartlyRead() const { return !partial_.empty(); }

  // The next message; a clean close is ConnectionClosed here.
  wire::Message receive(const Deadline& deadline = {});
  // The same, read into `buffer`, which keeps its room from call to call,
  // so that the frames of a stream take no allocation each. The message
  // points into `buffer`: it is valid until the buffer is used again.
  wire::Message receiveInto(std::string& buffer, const Deadline& deadline = {});
  wire::Message receivePlain(const Deadline& deadline = {});

 private:
  std::optional<std::string> readFrame(const Deadline& deadline, FrameWait wait);
  // Reads the next frame's body into `body` (its room reused); false when
  // the peer closed cleanly between frames.
  bool readFrameInto(std::string& body, const Deadline& deadline, FrameWait wait);
  // Up to `size` bytes, waiting until `deadline`, or for at most the stall
  // timeout when `stallBounded`.
  std::size_t readSome(char* data, std::size_t size, const Deadline& deadline, bool stallBounded);
  void writeFrame(const std::string& body);
  void applyInflateLimit();
  // Counts `bytes` for the frame being received (when a budget is set).
  void holdForFrame(std::size_t bytes);

  std::unique_ptr<Socket> socket_;
  std::uint32_t maxFrameSize_;
  std::uint32_t receiveLimit_;
  std::chrono::milliseconds stallTimeout_{0};
  FilterList filters_;
  bool filtersOn_ = false;
  std::string partial_;  // header and body so far of a frame read without waiting
  memory::MemoryBudget* budget_ = nullptr;
  memory::MemoryReservation received_;  // the frame being received, or the last one
  // How long the frame being received may wait for room, all its steps together.
  memory::MemoryBudget::Clock::time_point roomWaitUntil_{};
};

}  // namespace ostrel::rpc
