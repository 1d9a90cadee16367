#pragma once
// Payloads for the filter tests: a mix of repetitive text, which deflates
// well, and pseudo-random bytes, which do not.

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>

namespace ostrel::rpc::testdata {

inline std::string randomBytes(std::size_t size, std::uint32_t seed = 1) {
  std::mt19937 gen(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(gen() & 0xff);
  return out;
}

inline std::string repetitiveText(std::size_t size) {
  static const std::string line = "INSERT INTO LOANS (ITEM, READER, DUE) VALUES (1042, 77, '2024-05-01');\n";
  std::string out;
  out.reserve(size);
  while (out.size() < size) out += line;
  out.resize(size);
  return out;
}

// Alternating 4 KiB runs of text and random bytes.
inline std::string mixedBytes(std::size_t size, std::uint32_t seed = 7) {
  std::string out;
  out.reserve(size);
  std::uint32_t run = 0;
  while (out.size() < size) {
    const std::size_t n = std::min<std::size_t>(4096, size - out.size());
    out += (run++ % 2 == 0) ? repetitiveText(n) : randomBytes(n, seed + run);
  }
  return out;
}

}  // namespace ostrel::rpc::testdata
