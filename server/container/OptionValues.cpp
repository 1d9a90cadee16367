#include "server/container/OptionValues.h"

#include <charconv>

namespace ostrel::container {

std::optional<int> parseInteger(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  const bool plus = !text.empty() && text.front() == '+';
  if (plus) text.remove_prefix(1);
  if (text.empty() || (plus && text.front() == '-')) return std::nullopt;
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

int parseIntegerOr(std::string_view text, int fallback) { return parseInteger(text).value_or(fallback); }

}  // namespace ostrel::container
