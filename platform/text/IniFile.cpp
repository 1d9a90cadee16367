#include "platform/text/IniFile.h"

#include <charconv>
#include <optional>

#include "platform/text/AsciiText.h"

namespace ostrel::text {

namespace {

// The name of a "[name]" line (blanks around the line and the name are
// ignored), or nothing when the line is no section header.
std::optional<std::string_view> sectionHeader(std::string_view line) {
  line = trimBlanks(line);
  if (line.size() < 2 || line.front() != '[') return std::nullopt;
  const auto close = line.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  return trimBlanks(line.substr(1, close - 1));
}

// The key of a key=value line (blanks around it ignored), or nothing for
// comments, blank lines and lines without '='.
std::optional<std::string_view> entryKey(std::string_view line) {
  const std::string_view trimmed = trimBlanks(line);
  if (trimmed.empty() || trimmed.front() == ';' || trimmed.front() == '#') return std::nullopt;
  const auto eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  const std::string_view key = trimBlanks(line.substr(0, eq));
  if (key.empty()) return std::nullopt;
  return key;
}

std::string entryValue(const std::string& line) { return line.substr(line.find('=') + 1); }

}  // namespace

IniFile::IniFile(std::string path, SectionCase sectionCase) : path_(std::move(path)), sectionCase_(sectionCase) {
  lines_.loadFromFile(path_);
}

bool IniFile::sameSection(std::string_view a, std::string_view b) const {
  return sectionCase_ == SectionCase::Exact ? a == b : equalsIgnoreCase(a, b);
}

std::vector<IniFile::SectionRange> IniFile::sectionsNamed(std::string_view section) const {
  std::vector<SectionRange> ranges;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    const auto name = sectionHeader(lines_[i]);
    if (!name) continue;
    if (!ranges.empty() && ranges.back().end == lines_.size()) ranges.back().end = i;
    if (sameSection(*name, section)) ranges.push_back({i, lines_.size()});
  }
  return ranges;
}

int IniFile::findKey(const SectionRange& range, std::string_view key) const {
  for (std::size_t i = range.header + 1; i < range.end; ++i) {
    const auto k = entryKey(lines_[i]);
    if (k && equalsIgnoreCase(*k, key)) return static_cast<int>(i);
  }
  return -1;
}

std::string IniFile::readString(std::string_view section, std::string_view key,
                                std::string_view defaultValue) const {
  const auto ranges = sectionsNamed(section);
  if (ranges.empty()) return std::string(defaultValue);
  const int i = findKey(ranges.front(), key);
  return i < 0 ? std::string(defaultValue) : entryValue(lines_[static_cast<std::size_t>(i)]);
}

int IniFile::readInteger(std::string_view section, std::string_view key, int defaultValue) const {
  if (!valueExists(section, key)) return defaultValue;
  const std::string text = readString(section, key, "");
  std::string_view digits = trimBlanks(text);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size() || digits.empty()) return defaultValue;
  return value;
}

bool IniFile::readBool(std::string_view section, std::string_view key, bool defaultValue) const {
  if (!valueExists(section, key)) return defaultValue;
  const std::string text = readString(section, key, "");
  const std::string_view word = trimBlanks(text);
  if (equalsIgnoreCase(word, "true")) return true;
  if (equalsIgnoreCase(word, "false")) return false;
  return readInteger(section, key, defaultValue ? 1 : 0) != 0;
}

std::vector<std::string> IniFile::sectionNames() const {
  std::vector<std::string> names;
  for (const std::string& line : lines_.lines()) {
    const auto name = sectionHeader(line);
    if (!name) continue;
    bool seen = false;
    for (const std::string& n : names) seen = seen || sameSection(n, *name);
    if (!seen) names.emplace_back(*name);
  }
  return names;
}

std::vector<IniEntry> IniFile::sectionValues(std::string_view section) const {
  std::vector<IniEntry> entries;
  const auto ranges = sectionsNamed(section);
  if (ranges.empty()) return entries;
  for (std::size_t i = ranges.front().header + 1; i < ranges.front().end; ++i) {
    if (const auto key = entryKey(lines_[i])) entries.push_back({std::string(*key), entryValue(lines_[i])});
  }
  return entries;
}

bool IniFile::sectionExists(std::string_view section) const { return !sectionsNamed(section).empty(); }

bool IniFile::valueExists(std::string_view section, std::string_view key) const {
  const auto ranges = sectionsNamed(section);
  return !ranges.empty() && findKey(ranges.front(), key) >= 0;
}

bool IniFile::writeString(std::string_view section, std::string_view key, std::string_view value) {
  StringList changed = lines_;
  const auto ranges = sectionsNamed(section);
  if (ranges.empty()) {
    changed.add("[" + std::string(section) + "]");
    changed.add(std::string(key) + "=" + std::string(value));
    return commit(std::move(changed));
  }
  const SectionRange& range = ranges.front();
  const int found = findKey(range, key);
  if (found >= 0) {
    std::string& line = changed[static_cast<std::size_t>(found)];
    line = line.substr(0, line.find('=') + 1) + std::string(value);
    return commit(std::move(changed));
  }
  // After the section's last non-blank line, so that a blank line that
  // separates it from the next section stays in place.
  std::size_t at = range.end;
  while (at > range.header + 1 && trimBlanks(lines_[at - 1]).empty()) --at;
  auto& lines = changed.lines();
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), std::string(key) + "=" + std::string(value));
  return commit(std::move(changed));
}

bool IniFile::writeInteger(std::string_view section, std::string_view key, int value) {
  return writeString(section, key, std::to_string(value));
}

bool IniFile::writeBool(std::string_view section, std::string_view key, bool value) {
  return writeString(section, key, value ? "1" : "0");
}

bool IniFile::eraseSection(std::string_view section) {
  const auto ranges = sectionsNamed(section);
  if (ranges.empty()) return true;
  StringList changed = lines_;
  auto& lines = changed.lines();
  for (auto r = ranges.rbegin(); r != ranges.rend(); ++r) {
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(r->header),
                lines.begin() + static_cast<std::ptrdiff_t>(r->end));
  }
  return commit(std::move(changed));
}

bool IniFile::deleteKey(std::string_view section, std::string_view key) {
  StringList changed = lines_;
  auto& lines = changed.lines();
  bool removed = false;
  const auto ranges = sectionsNamed(section);
  for (auto r = ranges.rbegin(); r != ranges.rend(); ++r) {
    for (std::size_t i = r->end; i > r->header + 1; --i) {
      const auto k = entryKey(lines[i - 1]);
      if (k && equalsIgnoreCase(*k, key)) {
        lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i - 1));
        removed = true;
      }
    }
  }
  return !removed || commit(std::move(changed));
}

bool IniFile::commit(StringList changed) {
  if (!changed.saveToFile(path_)) return false;
  lines_ = std::move(changed);
  return true;
}

}  // namespace ostrel::text
