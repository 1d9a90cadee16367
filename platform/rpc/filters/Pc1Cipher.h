#pragma once
// Pukall Cipher 1 (PC1) with a 128-bit key: a byte-stream cipher whose
// keystream comes from a 16-bit-word key schedule and is fed back with
// each plaintext byte, so a wrong key or a changed byte garbles the rest.
//
// Every encrypt/decrypt call starts again from the key: one call is one
// message, so frames can be decrypted independently and in any order.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace ostrel::rpc {

class Pc1Cipher {
 public:
  static constexpr std::size_t kKeySize = 16;

  // Takes the first 16 bytes of key; a shorter key is padded with zeros.
  explicit Pc1Cipher(std::string_view key);

  void encrypt(std::string& data) const;
  void decrypt(std::string& data) const;

 private:
  // The cipher feeds each plaintext byte back by XOR-ing it into every key
  // byte, so at any point the working key is the key XOR-ed with the running
  // XOR of the plaintext so far: one of only 256 keys. A row holds what one
  // byte's eight rounds compute from that working key alone; the rest of a
  // round is linear in the carried state and is added per byte.
  struct Row {
    std::array<std::uint16_t, 8> x1a2;  // x1a2 after each round, from x1a2 = si = 0
    std::uint16_t axXor;                // XOR of the eight rounds' ax
    std::uint16_t si;                   // si after the last round
  };

  template <bool kEncrypt>
  void run(std::string& data) const;

  std::array<Row, 256> rows_{};
};

}  // namespace ostrel::rpc
