#pragma once
// The server's RSA key pair, used to receive the PC1 session key that a
// client picks at the handshake (RSA-OAEP with SHA-1), and the client-side
// encryption that goes with it.

#include <memory>
#include <string>
#include <string_view>

#include "platform/rpc/filters/TransportFilter.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace ostrel::rpc {

class RsaKeyPair {
 public:
  // The process-wide pair for (bits, exponent), generated on first use.
  // Generation is tried once per process and (bits, exponent): when it
  // fails, this and every later call throw FilterError with the same text.
  static std::shared_ptr<const RsaKeyPair> global(int bits = 1024, unsigned exponent = 3);

  // A fresh pair, not shared (throws FilterError on failure).
  static std::shared_ptr<const RsaKeyPair> generate(int bits, unsigned exponent);

  ~RsaKeyPair();
  RsaKeyPair(const RsaKeyPair&) = delete;
  RsaKeyPair& operator=(const RsaKeyPair&) = delete;

  // SubjectPublicKeyInfo, DER encoded: what the server sends the client.
  const std::string& publicKeyDer() const { return publicKeyDer_; }

  // Undoes rsaEncryptWithPublicKey; throws FilterError on bad input.
  std::string decrypt(std::string_view cipher) const;

 private:
  explicit RsaKeyPair(EVP_PKEY* key);
  EVP_PKEY* key_;
  std::string publicKeyDer_;
};

// RSA-OAEP (SHA-1) encryption with a public key in SubjectPublicKeyInfo DER
// form; throws FilterError on a bad key or a message too long for it.
std::string rsaEncryptWithPublicKey(std::string_view publicKeyDer, std::string_view plain);

}  // namespace ostrel::rpc
