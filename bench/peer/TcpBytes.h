#pragma once
// Bytes a connection has carried, read from the kernel (TCP_INFO), so that
// two clients written in different ways are counted the same way.

#include <cstdint>

namespace ostrel::bench {

// Payload bytes received so far by this process's TCP sockets connected to
// 127.0.0.1:`port` (tcpi_bytes_received summed over them).
std::uint64_t tcpBytesReceivedFrom(int port);

}  // namespace ostrel::bench
