// What the server reads from a new connection, from its first byte: frame
// headers and lengths, the greeting with its protocol version and filter
// list, the RSA session key, the check text, the connect properties, and
// whatever requests follow a login. The first input byte picks the
// server's filter list (none, PC1, RSA, ZLibCompression, all three); the
// rest is the byte stream the client sends. The connection is served by
// the real connection code on a socket pair.

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "fuzz/FuzzServer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrel::fuzz;
  namespace rpc = ostrel::rpc;
  if (size < 1 || size > 64 * 1024) return 0;  // the socket pair buffers every input whole
  rpc::Server& server = fuzzServer(data[0] % fuzzFilterLists().size());
  const std::string_view stream = bytesOf(data + 1, size - 1);
  serveOneConnection(server, [stream](int fd) {
    writeAllTo(fd, stream);
    ::shutdown(fd, SHUT_WR);
    readUntilClosed(fd);
  });
  return 0;
}
