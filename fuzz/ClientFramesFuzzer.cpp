// Frames as the client library receives them from a server through each
// transport filter alone: the welcome (with the server's RSA public key),
// the verdict, the connect reply, then the replies to one request: a call
// result with out parameters and a stream, the batches of a fetch with
// their data packets, or the outcome of an update. The first input byte
// picks the filter (PC1, RSA, ZLibCompression), the second the request;
// the rest are the frames a fake server sends (4-byte length, body) on a
// loopback TCP connection, which the real rpc::Client connects to. From
// the third frame on, PC1 bodies are enciphered on the way, so the client
// reads the input's plain bodies.

#include <sys/socket.h>

#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <thread>

#include "fuzz/FuzzServer.h"
#include "platform/rpc/Client.h"
#include "platform/rpc/filters/Pc1Filter.h"

namespace {

namespace rpc = ostrel::rpc;
namespace data = ostrel::data;
using namespace ostrel::fuzz;

constexpr const char* kFilters[] = {"PC1", "RSA", "ZLibCompression"};

// Frames before the filters are on: the welcome and the verdict.
constexpr std::size_t kPlainFrames = 2;

class FakeServer {
 public:
  FakeServer() : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  // Accepts one connection and sends it `frames`; then reads until the
  // client closes, and closes with a reset, so that no port lingers.
  void serve(const std::vector<Frame>& frames, bool encipher) {
    asio::ip::tcp::socket socket(io_);
    acceptor_.accept(socket);
    const int fd = socket.native_handle();
    {
      Drain drain(drainer_, fd);
      rpc::Pc1Filter pc1(kFuzzPc1Key);
      for (std::size_t i = 0; i < frames.size(); ++i) {
        const bool filtered = encipher && i >= kPlainFrames;
        writeAllTo(fd, wireBytes(frames[i], filtered ? pc1.processOutput(frames[i].body) : frames[i].body));
      }
      ::shutdown(fd, SHUT_WR);
    }
    const linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  Worker drainer_;
};

void runRequest(rpc::Client& client, int request) {
  switch (request) {
    case 0:
      client.call("EchoText", {rpc::Arg::text("x")});
      break;
    case 1: {
      rpc::StringSink sink;
      client.call("EchoStream", {rpc::Arg::bytes("abc")}, &sink);
      break;
    }
    case 2:
      client.fetchProvider("Items");
      break;
    default: {
      data::Delta delta;
      delta.fields = {{"ID", data::FieldType::Integer, 4, 0, true}};
      delta.rows.push_back({data::ChangeKind::Insert, {}, {std::int32_t{7}}, {}});
      client.applyUpdates("Items", delta, 0);
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static FakeServer server;
  static Worker serving;
  if (size < 2 || size > 64 * 1024) return 0;
  const std::size_t pick = data[0] % 3;
  const int request = data[1] % 4;
  const std::vector<Frame> frames = splitFrames(bytesOf(data + 2, size - 2));
  serving.start([&] { server.serve(frames, pick == 0); });
  {
    rpc::ClientOptions options;
    options.port = server.port();
    options.filterIds = {kFilters[pick]};
    options.filterSettings = fuzzFilterSettings();
    options.connectTimeout = std::chrono::seconds(5);
    options.replyTimeout = std::chrono::seconds(5);
    options.maxFrameSize = 1u << 20;
    rpc::Client client;
    try {
      client.connect(options);
      runRequest(client, request);
    } catch (const rpc::RpcError&) {
    } catch (const rpc::FilterError&) {
    }
  }
  serving.wait();
  return 0;
}
