#include "platform/rpc/SessionObject.h"

#include "platform/rpc/RpcError.h"

namespace ostrel::rpc {

data::DataPacket SessionObject::fetchProvider(const std::string& name) {
  throw RpcError("Provider \"" + name + "\" not found.");
}

void SessionObject::streamProvider(const std::string& name, const PacketSink& sink) {
  data::DataPacket packet = fetchProvider(name);
  sink(packet);
}

data::ApplyResult SessionObject::applyUpdates(const std::string& name, const data::Delta&, int) {
  throw RpcError("Provider \"" + name + "\" not found.");
}

}  // namespace ostrel::rpc
