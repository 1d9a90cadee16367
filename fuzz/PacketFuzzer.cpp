// A data packet as the client library receives it in the batches of a
// fetch (fields, row count, then the values column by column), decoded as
// the client decodes it. What decodes must encode to a form that decodes
// back to the same fields and values, of the same kinds.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "fuzz/ValueCompare.h"
#include "platform/rpc/PacketCodec.h"
#include "platform/rpc/RpcError.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace rpc = ostrel::rpc;
  using ostrel::fuzz::fail;
  ostrel::data::DataPacket packet;
  try {
    packet = rpc::decodePacket(ostrel::fuzz::bytesOf(data, size));
  } catch (const rpc::RpcError&) {
    return 0;
  }
  for (const auto& row : packet.rows) {
    if (row.size() != packet.fields.size()) fail("a decoded row does not have one value per field");
  }
  const std::string encoded = rpc::encodePacket(packet);
  try {
    const ostrel::data::DataPacket again = rpc::decodePacket(encoded);
    if (again.fields != packet.fields || again.rows.size() != packet.rows.size()) {
      fail("a decoded packet does not read back with its shape");
    }
    for (std::size_t r = 0; r < packet.rows.size(); ++r) {
      if (!ostrel::fuzz::sameRow(again.rows[r], packet.rows[r])) fail("a value does not read back as itself");
    }
  } catch (const rpc::RpcError&) {
    fail("an encoded packet does not decode");
  }
  return 0;
}
