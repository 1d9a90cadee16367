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
  struct Row;  // what one byte's rounds compute from one working key
  using Table = std::array<Row, 256>;

  template <bool kEncrypt>
  void run(char* data, std::size_t size);

  std::shared_ptr<const Table> rows_;
  // Where the keystream stands: the XOR of the plaintext so far (which
  // picks the row), and what the registers x1a2 and si, carried from byte
  // to byte, add to each of the next byte's eight rounds.
  std::uint8_t feedback_ = 0;
  std::array<std::uint16_t, 8> carried_{};
};

}  // namespace ostrel::rpc
