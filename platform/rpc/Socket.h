#pragma once
// A connected TCP socket with the few blocking operations the transport
// needs: exact reads with an optional deadline, gathered writes, and a
// shutdown that any thread may call to wake a blocked reader.

#include <asio/ip/tcp.hpp>
#include <atomic>
#include <cstdint>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace ostrel::rpc {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

struct SocketOptions {
  bool keepAlive = true;
  std::chrono::milliseconds keepAliveTime{1200000};     // idle time before the first probe
  std::chrono::milliseconds keepAliveInterval{30000};   // between probes
  int bufferBytes = 512 * 1024;                         // send and receive buffers
  std::chrono::milliseconds sendTimeout{300000};        // 0: wait for ever
  bool noDelay = true;
};

// The peer's IP address as text ("127.0.0.1"; an IPv4-mapped IPv6
// address as IPv4), or empty when unknown.
std::string remoteAddressOf(const asio::ip::tcp::socket& socket);

class Socket {
 public:
  // `context` keeps the socket's I/O context alive when nothing else does.
  explicit Socket(asio::ip::tcp::socket socket, std::shared_ptr<asio::io_context> context = nullptr);
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  void applyOptions(const SocketOptions& options);

  // Up to `size` bytes; 0 when the peer closed. Throws TimedOut when the
  // deadline passes first and ConnectionClosed on a socket error.
  std::size_t readSome(char* data, std::size_t size, const Deadline& deadline);
  // Without waiting: up to `size` bytes that have come; 0 when the peer
  // closed; nullopt when nothing has come. Throws ConnectionClosed on a
  // socket error.
  std::optional<std::size_t> readNow(char* data, std::size_t size);
  // Exactly `size` bytes; throws ConnectionClosed when the peer closes first.
  void readExact(char* data, std::size_t size, const Deadline& deadline);
  // Both buffers, in order, whole.
  void writeAll(const char* first, std::size_t firstSize, const char* second = nullptr,
                std::size_t secondSize = 0);

  // Ends sending (the peer sees the end of data) but keeps reading possible.
  void shutdownSend();
  // Ends both directions; a read blocked in another thread returns.
  void shutdown();
  void close();

  int nativeHandle();
  // Bytes that crossed the socket so far, each way.
  std::uint64_t bytesRead() const { return bytesRead_.load(std::memory_order_relaxed); }
  std::uint64_t bytesWritten() const { return bytesWritten_.load(std::memory_order_relaxed); }

  // The peer's IP address as text ("127.0.0.1"), or empty when unknown.
  std::string remoteAddress() const;

 private:
  std::shared_ptr<asio::io_context> context_;  // outlives socket_
  asio::ip::tcp::socket socket_;
  std::atomic<std::uint64_t> bytesRead_{0};
  std::atomic<std::uint64_t> bytesWritten_{0};
};

}  // namespace ostrel::rpc
