// A delta as a client sends it for apply updates, decoded as the server
// decodes it. What decodes must encode to a form that decodes again to
// the same encoding.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "platform/rpc/PacketCodec.h"
#include "platform/rpc/RpcError.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace rpc = ostrel::rpc;
  ostrel::db::Delta delta;
  try {
    delta = rpc::decodeDelta(ostrel::fuzz::bytesOf(data, size));
  } catch (const rpc::RpcError&) {
    return 0;
  }
  const std::string encoded = rpc::encodeDelta(delta);
  try {
    if (rpc::encodeDelta(rpc::decodeDelta(encoded)) != encoded) {
      ostrel::fuzz::fail("a decoded delta does not encode the same way twice");
    }
  } catch (const rpc::RpcError&) {
    ostrel::fuzz::fail("an encoded delta does not decode");
  }
  return 0;
}
