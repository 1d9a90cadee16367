#include "platform/rpc/filters/Pc1Cipher.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace ostrel::rpc {
namespace {

// The two multipliers of the cipher's "code" routine.
constexpr std::uint32_t kMul = 0x4e35;
constexpr std::uint32_t kMulSi = 0x015a;
constexpr std::size_t kRounds = Pc1Cipher::kKeySize / 2;

// Round i of a byte updates x1a2 := (x1a2 + i) * kMul + si_new + si_old,
// which is linear in the x1a2 and si carried in from the previous byte:
//   x1a2 after round i = kMul^(i+1) * x1a2_in + kMul^i * si_in + (the same
//   round run from x1a2_in = si_in = 0).
// These are the two coefficients, mod 2^16.
struct Powers {
  std::array<std::uint16_t, kRounds> ofX1a2{};
  std::array<std::uint16_t, kRounds> ofSi{};
};

constexpr Powers makePowers() {
  Powers p;
  std::uint32_t power = 1;
  for (std::size_t i = 0; i < kRounds; ++i) {
    p.ofSi[i] = static_cast<std::uint16_t>(power);
    power = (power * kMul) & 0xffff;
    p.ofX1a2[i] = static_cast<std::uint16_t>(power);
  }
  return p;
}

constexpr Powers kPowers = makePowers();

}  // namespace

Pc1Cipher::Pc1Cipher(std::string_view key) {
  std::array<std::uint8_t, kKeySize> bytes{};
  std::copy_n(key.begin(), std::min(key.size(), kKeySize), bytes.begin());
  auto rows = std::make_shared<Table>();

  // One byte's "assemble" step (eight rounds of "code") for each working
  // key, started from x1a2 = si = 0. All arithmetic wraps at 16 bits.
  for (unsigned feedback = 0; feedback < rows->size(); ++feedback) {
    Row& row = (*rows)[feedback];
    std::uint16_t ax = 0;
    std::uint16_t si = 0;
    std::uint16_t x1a2 = 0;
    for (std::uint16_t i = 0; i < kRounds; ++i) {
      const auto word = static_cast<std::uint16_t>(((bytes[2 * i] ^ feedback) << 8) |
                                                   (bytes[2 * i + 1] ^ feedback));
      const auto chained = static_cast<std::uint16_t>(ax ^ word);
      const std::uint16_t previousSi = si;
      si = static_cast<std::uint16_t>(chained * kMulSi);
      x1a2 = static_cast<std::uint16_t>((x1a2 + i) * kMul + si + previousSi);
      ax = static_cast<std::uint16_t>(chained * kMul + 1);
      row.x1a2[i] = x1a2;
      row.axXor = static_cast<std::uint16_t>(row.axXor ^ ax);
    }
    row.si = si;
  }
  rows_ = std::move(rows);
}

template <bool kEncrypt>
void Pc1Cipher::run(char* data, std::size_t size) {
  const Table& rows = *rows_;
  std::uint8_t feedback = feedback_;
  std::uint16_t x1a2 = x1a2_;
  std::uint16_t si = si_;
  for (char* ch = data; ch != data + size; ++ch) {
    const Row& row = rows[feedback];
    // The "assemble" step: inter is the XOR of each round's ax ^ x1a2.
    std::uint16_t inter = row.axXor;
    std::array<std::uint16_t, kRounds> rounds;
    for (std::size_t i = 0; i < kRounds; ++i) {
      // Unsigned 32-bit arithmetic: 16-bit operands would be promoted to
      // int, whose overflow is undefined; only the low 16 bits count.
      rounds[i] = static_cast<std::uint16_t>(std::uint32_t{kPowers.ofX1a2[i]} * x1a2 +
                                             std::uint32_t{kPowers.ofSi[i]} * si + row.x1a2[i]);
    }
    // XOR of the eight words, folded 64 bits at a time.
    std::uint64_t halves[2];
    std::memcpy(halves, rounds.data(), sizeof halves);
    std::uint64_t folded = halves[0] ^ halves[1];
    folded ^= folded >> 32;
    folded ^= folded >> 16;
    inter = static_cast<std::uint16_t>(inter ^ folded);
    x1a2 = rounds[kRounds - 1];
    si = row.si;

    const auto mask = static_cast<std::uint8_t>((inter >> 8) ^ (inter & 0xff));
    const auto in = static_cast<std::uint8_t>(*ch);
    const auto out = static_cast<std::uint8_t>(in ^ mask);
    feedback ^= kEncrypt ? in : out;
    *ch = static_cast<char>(out);
  }
  feedback_ = feedback;
  x1a2_ = x1a2;
  si_ = si;
}

void Pc1Cipher::encrypt(char* data, std::size_t size) { run<true>(data, size); }

void Pc1Cipher::decrypt(char* data, std::size_t size) { run<false>(data, size); }

}  // namespace ostrel::rpc
