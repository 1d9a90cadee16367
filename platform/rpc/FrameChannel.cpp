#include "platform/rpc/FrameChannel.h"

#include "platform/rpc/filters/FilterFactory.h"

namespace ostrel::rpc {

FrameChannel::FrameChannel(std::unique_ptr<Socket> socket, std::uint32_t maxFrameSize)
    : socket_(std::move(socket)), maxFrameSize_(maxFrameSize) {}

void FrameChannel::setFilters(FilterList filters) {
  filters_ = inSendOrder(std::move(filters));
  filtersOn_ = true;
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

std::optional<std::string> FrameChannel::readFrame(const Deadline& deadline) {
  unsigned char header[4];
  std::size_t have = 0;
  while (have < sizeof header) {
    const std::size_t got =
        socket_->readSome(reinterpret_cast<char*>(header) + have, sizeof header - have, deadline);
    if (got == 0) {
      if (have == 0) return std::nullopt;
      throw FrameError("Truncated frame: the connection ended inside a frame header.");
    }
    have += got;
  }
  const std::uint32_t size = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                             (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
  if (size > maxFrameSize_) {
    throw FrameError("A frame of " + std::to_string(size) + " bytes exceeds the limit of " +
                     std::to_string(maxFrameSize_) + " bytes.");
  }
  std::string body(size, '\0');
  try {
    socket_->readExact(body.data(), size, deadline);
  } catch (const TimedOut&) {
    throw;
  } catch (const ConnectionClosed&) {
    throw FrameError("Truncated frame: the connection ended inside a frame of " +
                     std::to_string(size) + " bytes.");
  }
  return body;
}

std::optional<std::string> FrameChannel::receiveBody(const Deadline& deadline) {
  auto body = readFrame(deadline);
  if (body && filtersOn_) {
    for (auto it = filters_.rbegin(); it != filters_.rend(); ++it) {
      *body = (*it)->processInput(std::move(*body));
    }
  }
  return body;
}

std::optional<std::string> FrameChannel::receivePlainBody(const Deadline& deadline) {
  return readFrame(deadline);
}

wire::Message FrameChannel::receive(const Deadline& deadline) {
  auto body = receiveBody(deadline);
  if (!body) throw ConnectionClosed("The peer closed the connection.");
  return wire::Message::parse(std::move(*body));
}

wire::Message FrameChannel::receivePlain(const Deadline& deadline) {
  auto body = receivePlainBody(deadline);
  if (!body) throw ConnectionClosed("The peer closed the connection.");
  return wire::Message::parse(std::move(*body));
}

}  // namespace ostrel::rpc
