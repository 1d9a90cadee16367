#pragma once
// Value equality for round-trip checks: the same kind and the same value,
// doubles compared bit for bit (so NaN equals itself and -0.0 differs
// from 0.0).

#include <bit>
#include <cstdint>
#include <variant>
#include <vector>

#include "platform/data/DataPacket.h"

namespace ostrel::fuzz {

inline bool sameValue(const data::Value& a, const data::Value& b) {
  if (a.index() != b.index()) return false;
  if (const double* x = std::get_if<double>(&a)) {
    return std::bit_cast<std::uint64_t>(*x) == std::bit_cast<std::uint64_t>(std::get<double>(b));
  }
  return a == b;
}

inline bool sameRow(const data::Row& a, const data::Row& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!sameValue(a[i], b[i])) return false;
  }
  return true;
}

}  // namespace ostrel::fuzz
