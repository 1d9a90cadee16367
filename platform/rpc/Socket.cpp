#include "platform/rpc/Socket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>

#include "platform/rpc/RpcError.h"

namespace ostrel::rpc {

namespace {

std::string errnoText(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

}  // namespace

Socket::Socket(asio::ip::tcp::socket socket, std::shared_ptr<asio::io_context> context)
    : context_(std::move(context)), socket_(std::move(socket)) {}

Socket::~Socket() { close(); }

void Socket::applyOptions(const SocketOptions& options) {
  const int fd = nativeHandle();
  int on = options.keepAlive ? 1 : 0;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  if (options.keepAlive) {
    int idle = static_cast<int>(std::max<long long>(1, options.keepAliveTime.count() / 1000));
    int interval = static_cast<int>(std::max<long long>(1, options.keepAliveInterval.count() / 1000));
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  }
  if (options.bufferBytes > 0) {
    int bytes = options.bufferBytes;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
  }
  if (options.sendTimeout.count() > 0) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(options.sendTimeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((options.sendTimeout.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  int nodelay = options.noDelay ? 1 : 0;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);
}

std::size_t Socket::readSome(char* data, std::size_t size, const Deadline& deadline) {
  const int fd = nativeHandle();
  for (;;) {
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) throw TimedOut("The peer did not answer in time.");
      pollfd p{fd, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
      if (ready < 0) {
        if (errno == EINTR) continue;
        throw ConnectionClosed(errnoText("poll"));
      }
      if (ready == 0) continue;  // the deadline test above ends the loop
    }
    const ssize_t got = ::recv(fd, data, size, 0);
    if (got >= 0) {
      bytesRead_.fetch_add(static_cast<std::uint64_t>(got), std::memory_order_relaxed);
      return static_cast<std::size_t>(got);
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
    throw ConnectionClosed(errnoText("receive"));
  }
}

std::optional<std::size_t> Socket::readNow(char* data, std::size_t size) {
  for (;;) {
    const ssize_t got = ::recv(nativeHandle(), data, size, MSG_DONTWAIT);
    if (got >= 0) {
      bytesRead_.fetch_add(static_cast<std::uint64_t>(got), std::memory_order_relaxed);
      return static_cast<std::size_t>(got);
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
    throw ConnectionClosed(errnoText("receive"));
  }
}

void Socket::readExact(char* data, std::size_t size, const Deadline& deadline) {
  std::size_t done = 0;
  while (done < size) {
    const std::size_t got = readSome(data + done, size - done, deadline);
    if (got == 0) throw ConnectionClosed("The peer closed the connection.");
    done += got;
  }
}

void Socket::writeAll(const char* first, std::size_t firstSize, const char* second,
                      std::size_t secondSize) {
  iovec parts[2] = {{const_cast<char*>(first), firstSize}, {const_cast<char*>(second), secondSize}};
  int count = (second != nullptr && secondSize > 0) ? 2 : 1;
  iovec* next = parts;
  const int fd = nativeHandle();
  while (count > 0) {
    msghdr msg{};
    msg.msg_iov = next;
    msg.msg_iovlen = static_cast<std::size_t>(count);
    const ssize_t sent = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) throw TimedOut("The peer stopped reading.");
      throw ConnectionClosed(errnoText("send"));
    }
    bytesWritten_.fetch_add(static_cast<std::uint64_t>(sent), std::memory_order_relaxed);
    std::size_t left = static_cast<std::size_t>(sent);
    while (count > 0 && left >= next->iov_len) {
      left -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + left;
      next->iov_len -= left;
    }
  }
}

void Socket::shutdownSend() {
  if (socket_.is_open()) ::shutdown(nativeHandle(), SHUT_WR);
}

void Socket::shutdown() {
  if (socket_.is_open()) ::shutdown(nativeHandle(), SHUT_RDWR);
}

void Socket::close() {
  std::error_code ignored;
  socket_.close(ignored);
}

int Socket::nativeHandle() { return socket_.native_handle(); }

std::string Socket::remoteAddress() const { return remoteAddressOf(socket_); }

std::string remoteAddressOf(const asio::ip::tcp::socket& socket) {
  std::error_code ec;
  const auto endpoint = socket.remote_endpoint(ec);
  if (ec) return {};
  auto address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address.to_string();
}

}  // namespace ostrel::rpc
