#pragma once
// Random bytes from the operating system's secure generator, for session
// names and session keys.

#include <cstddef>
#include <string>

namespace ostrel::rpc {

// `count` random bytes; throws RpcError when the generator fails.
std::string secureRandomBytes(std::size_t count);

// 128 random bits as 32 lower-case hex digits.
std::string randomSessionName();

}  // namespace ostrel::rpc
