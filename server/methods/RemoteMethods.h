#pragma once
// The remote methods of TServerMethods1, by name, for the transport.

#include "platform/rpc/MethodRegistry.h"

namespace ostrel::methods {

// Adds every remote method of the module to `registry`.
void RegisterServerMethods(rpc::MethodRegistry& registry);

}  // namespace ostrel::methods
