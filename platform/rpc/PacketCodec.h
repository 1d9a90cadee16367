#pragma once
// Compact MessagePack form of data packets, deltas and apply results.
// Values keep their exact kind: a 32-bit integer, a 64-bit integer, a
// scaled numeric, a date and a time each read back as what they were.
// Text goes as a MessagePack str and is UTF-8: a text value that is not
// well-formed UTF-8 goes as bin, and a str value that is not reads back as
// bytes; field names and error texts have their ill-formed sequences
// replaced by U+FFFD.

#include <string>
#include <string_view>

#include "platform/data/DataPacket.h"
#include "platform/data/Value.h"
#include "platform/memory/MemoryBudget.h"
#include "platform/rpc/Wire.h"

namespace ostrel::rpc {

void packValue(wire::Packer& packer, const data::Value& value);
// Throws ProtocolError for an object that is no value.
data::Value unpackValue(const msgpack::object& object);

std::string encodePacket(const data::DataPacket& packet);
data::DataPacket decodePacket(std::string_view bytes);

std::string encodeDelta(const data::Delta& delta);
// Decodes one changed row at a time, so that decoding takes little beyond
// the rows decoded; a delta whose rows take more than `maxDecodedBytes` in
// memory (an estimate) is refused with ProtocolError. With `hold`, the
// decoded rows take their estimate from its budget as they are decoded
// (MemoryBudgetSpent when it has no room).
inline constexpr std::size_t kDefaultMaxDecodedDeltaBytes = 256u << 20;
data::Delta decodeDelta(std::string_view bytes, std::size_t maxDecodedBytes = kDefaultMaxDecodedDeltaBytes,
                        memory::MemoryReservation* hold = nullptr);

void packApplyResult(wire::Packer& packer, const data::ApplyResult& result);
data::ApplyResult unpackApplyResult(const msgpack::object& errorCount, const msgpack::object& errors);

}  // namespace ostrel::rpc
