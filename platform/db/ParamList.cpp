#include "platform/db/ParamList.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace ostrel::db {

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

ParamList::ParamList(std::initializer_list<Entry> entries) {
  for (const auto& [key, value] : entries) set(key, value);
}

bool ParamList::has(std::string_view key) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const Entry& e) { return sameName(e.first, key); });
}

std::string ParamList::value(std::string_view key, std::string_view fallback) const {
  for (const auto& e : entries_) {
    if (sameName(e.first, key)) return e.second;
  }
  return std::string(fallback);
}

bool ParamList::boolValue(std::string_view key, bool fallback) const {
  const std::string v = value(key);
  if (sameName(v, "true") || v == "1" || sameName(v, "yes")) return true;
  if (sameName(v, "false") || v == "0" || sameName(v, "no")) return false;
  return fallback;
}

int ParamList::intValue(std::string_view key, int fallback) const {
  const std::string v = value(key);
  int result = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), result);
  if (ec != std::errc() || end != v.data() + v.size() || v.empty()) return fallback;
  return result;
}

void ParamList::set(std::string_view key, std::string_view value) {
  for (auto& e : entries_) {
    if (sameName(e.first, key)) {
      e.second = value;
      return;
    }
  }
  entries_.emplace_back(std::string(key), std::string(value));
}

void ParamList::remove(std::string_view key) {
  std::erase_if(entries_, [&](const Entry& e) { return sameName(e.first, key); });
}

}  // namespace ostrel::db
