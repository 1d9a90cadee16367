#pragma once
// Turns OpenSSL's per-thread error queue into a FilterError.

#include <string_view>

#include "platform/rpc/filters/TransportFilter.h"

namespace ostrel::rpc {

// "<what>: <OpenSSL's error texts>"; empties the thread's error queue.
FilterError openSslError(std::string_view what);

}  // namespace ostrel::rpc
