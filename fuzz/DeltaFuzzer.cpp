// A delta as a client sends it for apply updates, decoded as the server
// decodes it. What decodes must encode to a form that reads back as the
// same delta: its fields, and each row's kind, values (of the same kinds)
// and changed flags.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "fuzz/ValueCompare.h"
#include "platform/rpc/PacketCodec.h"
#include "platform/rpc/RpcError.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace rpc = ostrel::rpc;
  ostrel::data::Delta delta;
  try {
    delta = rpc::decodeDelta(ostrel::fuzz::bytesOf(data, size));
  } catch (const rpc::RpcError&) {
    return 0;
  }
  const std::string encoded = rpc::encodeDelta(delta);
  try {
    const ostrel::data::Delta again = rpc::decodeDelta(encoded);
    if (again.fields != delta.fields || again.rows.size() != delta.rows.size()) {
      ostrel::fuzz::fail("a decoded delta does not read back with its shape");
    }
    for (std::size_t r = 0; r < delta.rows.size(); ++r) {
      const auto& a = again.rows[r];
      const auto& b = delta.rows[r];
      if (a.kind != b.kind || a.changed != b.changed || !ostrel::fuzz::sameRow(a.original, b.original) ||
          !ostrel::fuzz::sameRow(a.current, b.current)) {
        ostrel::fuzz::fail("a changed row does not read back as itself");
      }
    }
  } catch (const rpc::RpcError&) {
    ostrel::fuzz::fail("an encoded delta does not decode");
  }
  return 0;
}
