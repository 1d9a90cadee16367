#include "platform/rpc/FrameChannel.h"

#include <algorithm>

#include "platform/rpc/filters/FilterFactory.h"
#include "platform/rpc/filters/ZLibFilter.h"

namespace ostrel::rpc {

namespace {

// A frame's buffer grows by at most this much ahead of the bytes that came.
constexpr std::size_t kReadStep = 64 * 1024;

}  // namespace

FrameChannel::FrameChannel(std::unique_ptr<Socket> socket, std::uint32_t maxFrameSize)
    : socket_(std::move(socket)), maxFrameSize_(maxFrameSize), receiveLimit_(maxFrameSize) {}

void FrameChannel::setReceiveLimit(std::uint32_t limit) {
  receiveLimit_ = limit;
  applyInflateLimit();
}

void FrameChannel::applyInflateLimit() {
  for (auto& f : filters_) {
    if (auto* zlib = dynamic_cast<ZLibFilter*>(f.get())) {
      zlib->setMaxInflatedSize(receiveLimit_);
      if (budget_) {
        zlib->setInflateGrowthCheck([this](std::size_t bytes) { holdForFrame(bytes); });
      } else {
        zlib->setInflateGrowthCheck({});
      }
    }
  }
}

void FrameChannel::setMemoryBudget(memory::MemoryBudget* budget) {
  received_.release();
  budget_ = budget;
  received_ = budget ? memory::MemoryReservation(*budget) : memory::MemoryReservation();
  applyInflateLimit();
}

void FrameChannel::holdForFrame(std::size_t bytes) {
  if (budget_ && bytes > received_.bytes()) received_.grow(bytes - received_.bytes(), roomWaitUntil_);
}

void FrameChannel::setFilters(FilterList filters) {
  filters_ = inSendOrder(std::move(filters));
  filtersOn_ = true;
  applyInflateLimit();
}

TransportFilter* FrameChannel::filter(std::string_view id) {
  for (auto& f : filters_) {
    if (f->id() == id) return f.get();
  }
  return nullptr;
}

void FrameChannel::send(std::string body) {
  if (filtersOn_) {
    // The cipher runs on from frame to frame, so a body may pass the filters
    // only when its frame then goes out: one over the limit is refused here.
    if (body.size() > maxFrameSize_) {
      throw FrameError("A frame of " + std::to_string(body.size()) + " bytes exceeds the limit of " +
                       std::to_string(maxFrameSize_) + " bytes.");
    }
    for (auto& f : filters_) body = f->processOutput(std::move(body));
  }
  writeFrame(body);
}

void FrameChannel::sendPlain(std::string body) { writeFrame(body); }

void FrameChannel::writeFrame(const std::string& body) {
  if (body.size() > maxFrameSize_) {
    throw FrameError("A frame of " + std::to_string(body.size()) + " bytes exceeds the limit of " +
                     std::to_string(maxFrameSize_) + " bytes.");
  }
  const auto n = static_cast<std::uint32_t>(body.size());
  const char header[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                          static_cast<char>(n >> 8), static_cast<char>(n)};
  socket_->writeAll(header, sizeof header, body.data(), body.size());
}

std::size_t FrameChannel::readSome(char* data, std::size_t size, const Deadline& deadline,
                                   bool stallBounded) {
  if (!stallBounded || stallTimeout_.count() <= 0) return socket_->readSome(data, size, deadline);
  const Clock::time_point stall = Clock::now() + stallTimeout_;
  if (deadline && *deadline <= stall) return socket_->readSome(data, size, deadline);
  try {
    return socket_->readSome(data, size, stall);
  } catch (const TimedOut&) {
    throw TransferStalled("The transfer stalled: no data for " +
                          std::to_string(stallTimeout_.count()) + " ms.");
  }
}

std::optional<std::string> FrameChannel::readFrame(const Deadline& deadline, FrameWait wait) {
  std::string body;
  if (!readFrameInto(body, deadline, wait)) return std::nullopt;
  return body;
}

bool FrameChannel::readFrameInto(std::string& body, const Deadline& deadline, FrameWait wait) {
  // The previous frame's body is gone or the caller took its share over.
  received_.release();
  unsigned char header[4];
  std::size_t have = 0;
  while (have < sizeof header) {
    const bool stallBounded = have > 0 || wait == FrameWait::Due;
    const std::size_t got = readSome(reinterpret_cast<char*>(header) + have, sizeof header - have,
                                     deadline, stallBounded);
    if (got == 0) {
      if (have == 0) return false;
      throw FrameError("Truncated frame: the connection ended inside a frame header.");
    }
    have += got;
  }
  const std::uint32_t size = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                             (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
  if (size > receiveLimit_) {
    throw FrameError("A frame of " + std::to_string(size) + " bytes exceeds the limit of " +
                     std::to_string(receiveLimit_) + " bytes.");
  }
  // The announced length is only a claim: beyond the room the buffer has
  // already, it grows with the bytes that actually come.
  if (budget_) roomWaitUntil_ = memory::MemoryBudget::Clock::now() + budget_->waitLimit();
  std::size_t done = 0;
  while (done < size) {
    const std::size_t room = std::max(body.capacity(), done + kReadStep);
    const std::size_t want = std::min<std::size_t>(size, room);
    try {
      holdForFrame(want);
    } catch (const memory::MemoryBudgetSpent& e) {
      // Part of the frame is unread: the byte stream cannot go on.
      throw FrameError(e.what());
    }
    if (body.size() < want) body.resize(want);
    std::size_t got = 0;
    try {
      got = readSome(body.data() + done, want - done, deadline, true);
    } catch (const TimedOut&) {
      throw;
    } catch (const ConnectionClosed&) {
      got = 0;
    }
    if (got == 0) {
      throw FrameError("Truncated frame: the connection ended inside a frame of " +
                       std::to_string(size) + " bytes.");
    }
    done += got;
  }
  body.resize(size);
  return true;
}

std::optional<std::string> FrameChannel::receiveBody(const Deadline& deadline, FrameWait wait) {
  auto body = readFrame(deadline, wait);
  if (body && filtersOn_) {
    for (auto it = filters_.rbegin(); it != filters_.rend(); ++it) {
      *body = (*it)->processInput(std::move(*body));
    }
  }
  // What the body keeps from now on.
  if (body && budget_ && body->capacity() < received_.bytes()) received_.resize(body->capacity());
  return body;
}

std::optional<std::string> FrameChannel::receiveBodyIfComplete() {
  for (;;) {
    std::size_t want = 4 - std::min<std::size_t>(partial_.size(), 4);
    if (want == 0) {
      const auto* h = reinterpret_cast<const unsigned char*>(partial_.data());
      const std::uint32_t size = (std::uint32_t{h[0]} << 24) | (std::uint32_t{h[1]} << 16) |
                                 (std::uint32_t{h[2]} << 8) | std::uint32_t{h[3]};
      if (size > receiveLimit_) {
        throw FrameError("A frame of " + std::to_string(size) + " bytes exceeds the limit of " +
                         std::to_string(receiveLimit_) + " bytes.");
      }
      want = 4 + std::size_t{size} - partial_.size();
      if (want == 0) {
        std::string body = partial_.substr(4);
        std::string().swap(partial_);
        if (filtersOn_) {
          for (auto it = filters_.rbegin(); it != filters_.rend(); ++it) body = (*it)->processInput(std::move(body));
        }
        return body;
      }
    }
    char buffer[4096];
    const auto got = socket_->readNow(buffer, std::min(want, sizeof buffer));
    if (!got) return std::nullopt;
    if (*got == 0) {
      if (partial_.empty()) throw ConnectionClosed("The peer closed the connection.");
      throw FrameError("Truncated frame: the connection ended inside a frame.");
    }
    partial_.append(buffer, *got);
  }
}

// Plain frames are those of a handshake, which has a deadline of its own.
std::optional<std::string> FrameChannel::receivePlainBody(const Deadline& deadline) {
  return readFrame(deadline, FrameWait::Idle);
}

wire::Message FrameChannel::receive(const Deadline& deadline) {
  auto body = receiveBody(deadline);
  if (!body) throw ConnectionClosed("The peer closed the connection.");
  return wire::Message::parse(std::move(*body));
}

wire::Message FrameChannel::receiveInto(std::string& buffer, const Deadline& deadline) {
  if (!readFrameInto(buffer, deadline, FrameWait::Due)) throw ConnectionClosed("The peer closed the connection.");
  if (filtersOn_) {
    for (auto it = filters_.rbegin(); it != filters_.rend(); ++it) buffer = (*it)->processInput(std::move(buffer));
  }
  return wire::Message::parseInPlace(buffer);
}

wire::Message FrameChannel::receivePlain(const Deadline& deadline) {
  auto body = receivePlainBody(deadline);
  if (!body) throw ConnectionClosed("The peer closed the connection.");
  return wire::Message::parse(std::move(*body));
}

}  // namespace ostrel::rpc
