#include "platform/rpc/SecureRandom.h"

#include <openssl/rand.h>

#include "platform/rpc/RpcError.h"

namespace ostrel::rpc {

std::string secureRandomBytes(std::size_t count) {
  std::string bytes(count, '\0');
  if (count > 0 &&
      RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1) {
    throw RpcError("The secure random generator failed.");
  }
  return bytes;
}

std::string randomSessionName() {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::string bytes = secureRandomBytes(16);
  std::string name;
  name.reserve(32);
  for (unsigned char b : bytes) {
    name.push_back(kHex[b >> 4]);
    name.push_back(kHex[b & 0x0f]);
  }
  return name;
}

}  // namespace ostrel::rpc
