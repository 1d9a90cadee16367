#pragma once
// The "PC1" transport filter: enciphers frame bodies with the 128-bit
// Pukall cipher. Each direction has a keystream of its own, started from
// the key once and run on from each frame to the next, so that no two
// frames of a connection are enciphered alike; the peer must therefore
// undo every frame, in order. The key is a secret and never appears in
// properties().
//
// processOutput and processInput may run on different threads at once;
// setKey belongs to the handshake, before any frame is filtered.

#include <string>

#include "platform/rpc/filters/Pc1Cipher.h"
#include "platform/rpc/filters/TransportFilter.h"

namespace ostrel::rpc {

class Pc1Filter : public TransportFilter {
 public:
  explicit Pc1Filter(std::string key);

  // The transport replaces the configured key with the session key once
  // the RSA key exchange has agreed on one. Both keystreams start again.
  void setKey(std::string key);

  std::string id() const override;
  FilterProperties properties() const override;
  std::string processOutput(std::string data) override;
  std::string processInput(std::string data) override;

 private:
  Pc1Cipher sending_;
  Pc1Cipher receiving_;
};

}  // namespace ostrel::rpc
