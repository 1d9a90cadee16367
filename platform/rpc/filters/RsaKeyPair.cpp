#include "platform/rpc/filters/RsaKeyPair.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/rpc/filters/OpenSslError.h"

namespace ostrel::rpc {
namespace {

struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct BnFree {
  void operator()(BIGNUM* bn) const { BN_free(bn); }
};
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

// RSA-OAEP with OpenSSL's default digests (SHA-1 for both OAEP and MGF1).
void useOaep(EVP_PKEY_CTX* ctx) {
  if (EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) <= 0) {
    throw openSslError("Cannot select RSA-OAEP padding");
  }
}

// The outcome of generating one process-wide pair: the pair, or the error
// text, kept so that every later call gets the same answer.
struct GlobalSlot {
  std::shared_ptr<const RsaKeyPair> pair;
  std::optional<std::string> error;
};

}  // namespace

std::shared_ptr<const RsaKeyPair> RsaKeyPair::generate(int bits, unsigned exponent) {
  ERR_clear_error();
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0) {
    throw openSslError("Cannot prepare RSA key generation");
  }
  if (bits <= 0 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) <= 0) {
    throw openSslError("Unsupported RSA key length " + std::to_string(bits));
  }
  BnPtr e(BN_new());
  if (!e || BN_set_word(e.get(), exponent) != 1 ||
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), e.get()) <= 0) {
    throw openSslError("Unsupported RSA key exponent " + std::to_string(exponent));
  }
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_generate(ctx.get(), &raw) <= 0 || raw == nullptr) {
    throw openSslError("RSA key generation failed");
  }
  return std::shared_ptr<const RsaKeyPair>(new RsaKeyPair(raw));
}

std::shared_ptr<const RsaKeyPair> RsaKeyPair::global(int bits, unsigned exponent) {
  static std::mutex mutex;
  static std::map<std::pair<int, unsigned>, GlobalSlot> slots;

  // Generation runs under the lock: callers of the first connection wait
  // for the one pair instead of each making their own.
  std::lock_guard lock(mutex);
  GlobalSlot& slot = slots[{bits, exponent}];
  if (!slot.pair && !slot.error) {
    try {
      slot.pair = generate(bits, exponent);
    } catch (const FilterError& e) {
      slot.error = e.what();
    }
  }
  if (slot.error) throw FilterError(*slot.error);
  return slot.pair;
}

namespace {

std::string encodePublicKey(EVP_PKEY* key) {
  ERR_clear_error();
  const int size = i2d_PUBKEY(key, nullptr);
  if (size <= 0) throw openSslError("Cannot encode the RSA public key");
  std::string der(static_cast<std::size_t>(size), '\0');
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  if (i2d_PUBKEY(key, &out) != size) throw openSslError("Cannot encode the RSA public key");
  return der;
}

}  // namespace

// The public key is encoded once: every handshake sends it, and encoding
// goes through OpenSSL's encoder machinery, far dearer than a copy.
RsaKeyPair::RsaKeyPair(EVP_PKEY* key) : key_(key) {
  try {
    publicKeyDer_ = encodePublicKey(key_);
  } catch (...) {
    EVP_PKEY_free(key_);
    throw;
  }
}

RsaKeyPair::~RsaKeyPair() { EVP_PKEY_free(key_); }

std::string RsaKeyPair::decrypt(std::string_view cipher) const {
  ERR_clear_error();
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_, nullptr));
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0) {
    throw openSslError("Cannot prepare RSA decryption");
  }
  useOaep(ctx.get());
  const auto* in = reinterpret_cast<const unsigned char*>(cipher.data());
  std::size_t size = 0;
  if (EVP_PKEY_decrypt(ctx.get(), nullptr, &size, in, cipher.size()) <= 0) {
    throw openSslError("RSA decryption failed");
  }
  std::string plain(size, '\0');
  if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &size, in,
                       cipher.size()) <= 0) {
    throw openSslError("RSA decryption failed");
  }
  plain.resize(size);
  return plain;
}

namespace {

std::shared_ptr<EVP_PKEY> decodePublicKey(std::string_view publicKeyDer) {
  ERR_clear_error();
  const auto* der = reinterpret_cast<const unsigned char*>(publicKeyDer.data());
  std::shared_ptr<EVP_PKEY> key(d2i_PUBKEY(nullptr, &der, static_cast<long>(publicKeyDer.size())), PkeyFree{});
  if (!key) throw openSslError("Cannot read the server's RSA public key");
  if (der != reinterpret_cast<const unsigned char*>(publicKeyDer.data()) + publicKeyDer.size()) {
    throw FilterError("Cannot read the server's RSA public key: trailing bytes");
  }
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
    throw FilterError("The server's public key is not an RSA key");
  }
  return key;
}

// A client meets the same server key at every connect; decoding it goes
// through OpenSSL's decoder machinery, so the last one decoded is kept.
std::shared_ptr<EVP_PKEY> publicKeyOf(std::string_view publicKeyDer) {
  static std::mutex mutex;
  static std::string lastDer;
  static std::shared_ptr<EVP_PKEY> lastKey;
  {
    std::lock_guard lock(mutex);
    if (lastKey && lastDer == publicKeyDer) return lastKey;
  }
  auto key = decodePublicKey(publicKeyDer);
  std::lock_guard lock(mutex);
  lastDer = std::string(publicKeyDer);
  lastKey = key;
  return key;
}

}  // namespace

std::string rsaEncryptWithPublicKey(std::string_view publicKeyDer, std::string_view plain) {
  const std::shared_ptr<EVP_PKEY> key = publicKeyOf(publicKeyDer);
  ERR_clear_error();
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0) {
    throw openSslError("Cannot prepare RSA encryption");
  }
  useOaep(ctx.get());
  const auto* in = reinterpret_cast<const unsigned char*>(plain.data());
  std::size_t size = 0;
  if (EVP_PKEY_encrypt(ctx.get(), nullptr, &size, in, plain.size()) <= 0) {
    throw openSslError("RSA encryption failed");
  }
  std::string cipher(size, '\0');
  if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(cipher.data()), &size, in,
                       plain.size()) <= 0) {
    throw openSslError("RSA encryption failed");
  }
  cipher.resize(size);
  return cipher;
}

}  // namespace ostrel::rpc
