// Frames as the server receives them through each transport filter alone,
// after a login: calls with typed arguments and streams, fetches, updates
// with their deltas, stream parts out of place, anything. The first input
// byte picks the filter (PC1, RSA, ZLibCompression); the harness logs in
// as a real client would, then sends the rest of the input as frames
// (4-byte length, body). PC1 bodies are enciphered on the way, so the
// server reads the input's plain bodies; ZLibCompression bodies go as they
// stand, so the server inflates the input's own bytes; RSA passes bodies
// through.

#include <openssl/crypto.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "fuzz/FuzzServer.h"
#include "platform/rpc/FilterHandshake.h"
#include "platform/rpc/FrameChannel.h"
#include "platform/rpc/filters/RsaKeyPair.h"

namespace {

namespace rpc = ostrel::rpc;
namespace wire = ostrel::rpc::wire;
using namespace ostrel::fuzz;

constexpr const char* kFilters[] = {"PC1", "RSA", "ZLibCompression"};
constexpr std::size_t kFilterListOf[] = {1, 2, 3};  // in fuzzFilterLists()

// The client's side of the handshake, as the real client does it; false
// when the server refused.
bool logIn(rpc::FrameChannel& channel, const std::string& filterId) {
  const rpc::Deadline deadline = rpc::Clock::now() + std::chrono::seconds(8);
  rpc::FilterList filters = rpc::makeFilters({filterId}, fuzzFilterSettings());
  wire::MessageWriter hello;
  auto& p = hello.begin("hello", 4);
  wire::packText(p, wire::kProtocolName);
  p.pack_int64(wire::kProtocolVersion);
  rpc::packFilterDescriptions(p, rpc::describeFilters(filters));
  channel.sendPlain(hello.take());
  const wire::Message welcome = channel.receivePlain(deadline);
  if (welcome.tag() != "welcome") return false;
  if (!wire::isNil(welcome.at(1))) {
    const std::string sessionKey(rpc::kSessionKeySize, 'k');
    wire::MessageWriter key;
    wire::packBytes(key.begin("key", 2),
                    rpc::rsaEncryptWithPublicKey(wire::asBytes(welcome.at(1), "key"), sessionKey));
    channel.sendPlain(key.take());
    rpc::setPc1Key(filters, sessionKey);
  }
  channel.setFilters(std::move(filters));
  wire::MessageWriter connect;
  auto& c = connect.begin("connect", 3);
  wire::packText(c, wire::kCheckText);
  c.pack_array(0);
  channel.send(connect.take());
  // A refusal names its reason, for the report.
  auto reason = [](const wire::Message& m) {
    std::string text(m.tag());
    if (m.size() > 1 && m.at(1).type == msgpack::type::STR) text += ": " + std::string(m.at(1).via.str.ptr, m.at(1).via.str.size);
    return text;
  };
  const wire::Message ok = channel.receivePlain(deadline);
  if (ok.tag() != "ok") throw rpc::RpcError("no ok, " + reason(ok));
  const wire::Message connected = channel.receive(deadline);
  if (connected.tag() != "connected") throw rpc::RpcError("not connected, " + reason(connected));
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 64 * 1024) return 0;  // the socket pair buffers every input whole
  const std::size_t pick = data[0] % 3;
  const std::string filterId = kFilters[pick];
  const std::vector<Frame> frames = splitFrames(bytesOf(data + 1, size - 1));
  serveOneConnection(fuzzServer(kFilterListOf[pick]), [&](int fd) {
    std::unique_ptr<rpc::Socket> socket;
    adoptDescriptor(::dup(fd), socket);
    rpc::FrameChannel channel(std::move(socket), 1u << 20);
    // The login is the harness's own and must get through whatever the
    // input holds: the frames come after it.
    std::string failure;
    try {
      if (!logIn(channel, filterId)) failure = "the server refused the greeting";
    } catch (const rpc::RpcError& e) {
      failure = e.what();
    } catch (const rpc::FilterError& e) {
      failure = e.what();
    }
    if (!failure.empty()) fail(("the harness could not log in: " + failure).c_str());
    rpc::TransportFilter* pc1 = channel.filter("PC1");
    {
      static Worker drainer;
      Drain drain(drainer, fd);
      for (const Frame& frame : frames) {
        const std::string body = pc1 != nullptr ? pc1->processOutput(frame.body) : frame.body;
        writeAllTo(fd, wireBytes(frame, body));
      }
      ::shutdown(fd, SHUT_WR);
    }
    // OpenSSL frees its state of a thread (error queue, random generator)
    // when the thread ends; this one lives on, and the leak checker would
    // take that state for a leak.
    OPENSSL_thread_stop();
  });
  return 0;
}
