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

// The eight rounds of one byte side by side, one 16-bit word each. Vector
// arithmetic wraps at 16 bits in every lane, as the cipher's registers do.
typedef std::uint16_t Rounds __attribute__((vector_size(16)));

// Round i of a byte updates x1a2 := (x1a2 + i) * kMul + si_new + si_old,
// which is linear in the x1a2 and si carried in from the previous byte:
//   x1a2 after round i = kMul^(i+1) * x1a2_in + kMul^i * si_in + (the same
//   round run from x1a2_in = si_in = 0).
// These are the two coefficients of each round, mod 2^16.
struct Powers {
  Rounds ofX1a2;
  Rounds ofSi;
};

const Powers& powers() {
  static const Powers computed = [] {
    Powers p{};
    std::uint32_t power = 1;
    for (std::size_t i = 0; i < kRounds; ++i) {
      p.ofSi[i] = static_cast<std::uint16_t>(power);
      power = (power * kMul) & 0xffff;
      p.ofX1a2[i] = static_cast<std::uint16_t>(power);
    }
    return p;
  }();
  return computed;
}

}  // namespace

// The cipher feeds each plaintext byte back by XOR-ing it into every key
// byte, so at any point the working key is the key XOR-ed with the running
// XOR of the plaintext so far: one of only 256 keys. A row holds what one
// byte's eight rounds compute from that working key alone.
struct Pc1Cipher::Row {
  Rounds x1a2;         // x1a2 after each round, run from x1a2 = si = 0
  Rounds siTerm;       // powers().ofSi * (si after the last round): its share of the next byte's rounds
  std::uint8_t axMask; // the two bytes of the XOR of the eight rounds' ax, XOR-ed together
};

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
    std::uint16_t axXor = 0;
    for (std::uint16_t i = 0; i < kRounds; ++i) {
      const auto word = static_cast<std::uint16_t>(((bytes[2 * i] ^ feedback) << 8) |
                                                   (bytes[2 * i + 1] ^ feedback));
      const auto chained = static_cast<std::uint16_t>(ax ^ word);
      const std::uint16_t previousSi = si;
      si = static_cast<std::uint16_t>(chained * kMulSi);
      x1a2 = static_cast<std::uint16_t>((x1a2 + i) * kMul + si + previousSi);
      ax = static_cast<std::uint16_t>(chained * kMul + 1);
      row.x1a2[i] = x1a2;
      axXor = static_cast<std::uint16_t>(axXor ^ ax);
    }
    row.siTerm = powers().ofSi * si;
    row.axMask = static_cast<std::uint8_t>((axXor >> 8) ^ (axXor & 0xff));
  }
  rows_ = std::move(rows);
}

template <bool kEncrypt>
void Pc1Cipher::run(char* data, std::size_t size) {
  const Table& rows = *rows_;
  const Rounds ofX1a2 = powers().ofX1a2;
  std::uint8_t feedback = feedback_;
  Rounds carried;  // what the registers carried in add to each round
  std::memcpy(&carried, carried_.data(), sizeof carried);
  for (char* ch = data; ch != data + size; ++ch) {
    const Row& row = rows[feedback];
    const Rounds x1a2 = carried + row.x1a2;
    // The next byte starts from this byte's last x1a2 and si.
    const Rounds last = __builtin_shufflevector(x1a2, x1a2, 7, 7, 7, 7, 7, 7, 7, 7);
    carried = ofX1a2 * last + row.siTerm;

    // "inter" is the XOR of each round's ax ^ x1a2, and the mask is its two
    // bytes XOR-ed together: so the XOR of all sixteen bytes of the rounds.
    std::uint64_t halves[2];
    std::memcpy(halves, &x1a2, sizeof halves);
    std::uint64_t folded = halves[0] ^ halves[1];
    folded ^= folded >> 32;
    folded ^= folded >> 16;
    folded ^= folded >> 8;
    const auto mask = static_cast<std::uint8_t>(folded ^ row.axMask);

    const auto in = static_cast<std::uint8_t>(*ch);
    const auto out = static_cast<std::uint8_t>(in ^ mask);
    feedback ^= kEncrypt ? in : out;
    *ch = static_cast<char>(out);
  }
  feedback_ = feedback;
  std::memcpy(carried_.data(), &carried, sizeof carried);
}

void Pc1Cipher::encrypt(char* data, std::size_t size) { run<true>(data, size); }

void Pc1Cipher::decrypt(char* data, std::size_t size) { run<false>(data, size); }

}  // namespace ostrel::rpc
