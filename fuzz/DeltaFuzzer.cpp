// Client-sent bytes the server decodes: a delta for apply updates, and any
// frame body parsed as a MessagePack value.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/rpc/PacketCodec.h"
#include "platform/rpc/RpcError.h"
#include "platform/rpc/Wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    ostrel::rpc::decodeDelta(bytes);
  } catch (const ostrel::rpc::RpcError&) {
  }
  try {
    ostrel::rpc::decodePacket(bytes);
  } catch (const ostrel::rpc::RpcError&) {
  }
  return 0;
}
