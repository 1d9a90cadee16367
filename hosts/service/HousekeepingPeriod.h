#pragma once
// The housekeeping period the environment asks for: OSTREL_HOUSEKEEPING_MS,
// a whole number of milliseconds from 100 to 3,600,000 (an hour). Tests and
// benchmarks set it to have ticks more often than every 30 s.

#include <chrono>
#include <optional>
#include <string>

namespace ostrel::servicehost {

inline constexpr const char* kHousekeepingVariable = "OSTREL_HOUSEKEEPING_MS";

// The period `text` names, or nothing when it is no such number.
std::optional<std::chrono::milliseconds> parseHousekeepingPeriod(const std::string& text);

}  // namespace ostrel::servicehost
