// The typed argument values of a call, decoded as the server decodes them:
// the input is a call message ["call", method, [[kind, value], ...]];
// each value is read, the method looked up among the server's real remote
// methods and the values bound to its parameters. Every value that
// decodes must encode and decode back to itself.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "platform/rpc/MethodRegistry.h"
#include "platform/rpc/StreamTransfer.h"
#include "platform/rpc/Wire.h"
#include "server/methods/RemoteMethods.h"

namespace {

namespace rpc = ostrel::rpc;
namespace wire = ostrel::rpc::wire;
using ostrel::fuzz::fail;

bool sameValue(const rpc::ArgHeader& a, const rpc::ArgHeader& b) {
  if (a.value.kind() != b.value.kind() || a.streamFollows != b.streamFollows) return false;
  if (a.streamFollows && a.declaredSize != b.declaredSize) return false;
  return a.value.kind() == rpc::Kind::Stream || a.value.toDisplayText() == b.value.toDisplayText();
}

// The value as the server would send it back, read again.
rpc::ArgHeader roundTrip(const rpc::ArgHeader& h) {
  wire::StringBuffer buffer;
  wire::Packer packer(buffer);
  if (h.streamFollows) {
    // A stream of known size goes as [5, size]; packArg sends sources.
    packer.pack_array(2);
    packer.pack_int(static_cast<int>(rpc::Kind::Stream));
    packer.pack_int64(h.declaredSize);
  } else {
    rpc::packArg(packer, h.value);
  }
  const msgpack::object_handle again = wire::parseObject(buffer.data);
  return rpc::unpackArg(again.get());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const rpc::MethodRegistry methods = [] {
    rpc::MethodRegistry registry;
    ostrel::methods::RegisterServerMethods(registry);
    return registry;
  }();
  try {
    const wire::Message call = wire::Message::parse(std::string(ostrel::fuzz::bytesOf(data, size)));
    const std::string name(wire::asText(call.at(1), "the method name"));
    const auto& list = wire::asArray(call.at(2), "the argument list");
    std::vector<rpc::Arg> sent;
    for (std::uint32_t i = 0; i < list.size; ++i) {
      rpc::ArgHeader h = rpc::unpackArg(list.ptr[i]);
      if (!sameValue(h, roundTrip(h))) fail("a typed value does not read back as itself");
      sent.push_back(std::move(h.value));
    }
    if (const rpc::MethodDef* method = methods.find(name)) {
      const rpc::CallArgs args = methods.bind(*method, std::move(sent));
      if (args.size() != method->params.size()) fail("bound arguments do not match the parameters");
      for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i].kind() != method->params[i].kind) fail("a bound argument has the wrong kind");
      }
    }
  } catch (const rpc::RpcError&) {
  }
  return 0;
}
