/*
 * Sums the kernel's received-byte counter (TCP_INFO) over every socket of this process whose IPv4
 * peer port is `port`, found by walking /proc/self/fd, so differently built clients are counted by
 * one measure.
 */
#include "bench/peer/TcpBytes.h"

#include <arpa/inet.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace ostrel::bench {

std::uint64_t tcpBytesReceivedFrom(int port) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const int fd = std::atoi(entry.path().filename().c_str());
    struct stat st {};
    // Descriptors that fail fstat or are not sockets, such as the directory's own, are skipped.
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.sin_family != AF_INET ||
        ntohs(peer.sin_port) != port)
      continue;
    tcp_info info{};
    socklen_t infoLength = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &infoLength) == 0) total += info.tcpi_bytes_received;
  }
  return total;
}

}  // namespace ostrel::bench
