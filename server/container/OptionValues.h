#pragma once
// Whole numbers in the server's options file.

#include <optional>
#include <string_view>

namespace ostrel::container {

// A decimal 32-bit integer: optional leading blanks, an optional sign,
// digits and nothing after them. Nothing for any other text or a value out
// of range.
std::optional<int> parseInteger(std::string_view text);

// parseInteger, or `fallback` when the text is not such an integer.
int parseIntegerOr(std::string_view text, int fallback);

}  // namespace ostrel::container
