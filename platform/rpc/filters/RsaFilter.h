#pragma once
// The "RSA" transport filter. Its job is the key exchange of the PC1
// session key, which the transport does with RsaKeyPair at the handshake;
// frame bodies pass through it unchanged. Its properties let both ends
// check that they agree on the key settings.

#include <string>

#include "platform/rpc/filters/TransportFilter.h"

namespace ostrel::rpc {

class RsaFilter : public TransportFilter {
 public:
  explicit RsaFilter(bool useGlobalKey = true, int keyLength = 1024, unsigned keyExponent = 3);

  bool useGlobalKey() const { return useGlobalKey_; }
  int keyLength() const { return keyLength_; }
  unsigned keyExponent() const { return keyExponent_; }

  std::string id() const override;
  FilterProperties properties() const override;
  std::string processOutput(std::string data) override;
  std::string processInput(std::string data) override;

 private:
  bool useGlobalKey_;
  int keyLength_;
  unsigned keyExponent_;
};

}  // namespace ostrel::rpc
