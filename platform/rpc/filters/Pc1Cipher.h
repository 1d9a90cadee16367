#pragma once
// Pukall Cipher 1 (PC1) with a 128-bit key: a byte-stream cipher whose
// keystream comes from a 16-bit-word key schedule and is fed back with
// each plaintext byte, so a wrong key or a changed byte garbles the rest.
//
// A Pc1Cipher is one running keystream. Each call goes on from where the
// last one stopped: enciphering "ab" and then "cd" gives the same bytes as
// enciphering "abcd" at once, and the receiver must decipher the pieces in
// the same order, none left out. A copy goes on from the same point on its
// own; copies share the key's tables.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace ostrel::rpc {

class Pc1Cipher {
 public:
  static constexpr std::size_t kKeySize = 16;

  // At the start of the keystream of `key`: its first 16 bytes; a shorter
  // key is padded with zeros.
  explicit Pc1Cipher(std::string_view key);

  // In place, going on with the keystream.
  void encrypt(char* data, std::size_t size);
  void decrypt(char* data, std::size_t size);
  void encrypt(std::string& data) { encrypt(data.data(), data.size()); }
  void decrypt(std::string& data) { decrypt(data.data(), data.size()); }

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
  using Table = std::array<Row, 256>;

  template <bool kEncrypt>
  void run(char* data, std::size_t size);

  std::shared_ptr<const Table> rows_;
  // Where the keystream stands: the XOR of the plaintext so far and the
  // two registers the cipher carries from byte to byte.
  std::uint8_t feedback_ = 0;
  std::uint16_t x1a2_ = 0;
  std::uint16_t si_ = 0;
};

}  // namespace ostrel::rpc
