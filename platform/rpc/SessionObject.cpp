#include "platform/rpc/SessionObject.h"

#include "platform/rpc/RpcError.h"

namespace ostrel::rpc {

db::DataPacket SessionObject::fetchProvider(const std::string& name) {
  throw RpcError("Provider \"" + name + "\" not found.");
}

void SessionObject::streamProvider(const std::string& name, const PacketSink& sink) {
  db::DataPacket packet = fetchProvider(name);
  sink(packet);
}

db::ApplyResult SessionObject::applyUpdates(const std::string& name, const db::Delta&, int) {
  throw RpcError("Provider \"" + name + "\" not found.");
}

}  // namespace ostrel::rpc
