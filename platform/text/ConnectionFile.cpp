#include "platform/text/ConnectionFile.h"

#include "platform/text/AsciiText.h"

namespace ostrel::text {

namespace {

constexpr std::string_view kDatabaseKey = "Database";

// Index of the first line after the header whose key is `Database`. Blanks
// around the key are allowed, as the loader allows them, so that the line
// the loader would read is the one that gets replaced.
int indexOfDatabaseLine(const StringList& lines) {
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto eq = lines[i].find('=');
    if (eq != std::string::npos && equalsIgnoreCase(trimBlanks(std::string_view(lines[i]).substr(0, eq)), kDatabaseKey)) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

}  // namespace

std::optional<ConnectionParams> loadConnectionSection(const std::string& path, const std::string& section) {
  // A missing or unreadable file reads as an empty ini: no section at all.
  const IniFile ini(path);
  if (!ini.sectionExists(section)) return std::nullopt;
  return ini.sectionValues(section);
}

bool rewriteConnectionFile(const std::string& path, const std::string& sectionName,
                           const std::string& databaseValue) {
  StringList lines;
  if (!lines.loadFromFile(path) || lines.empty()) return false;
  lines[0] = "[" + sectionName + "]";
  const std::string databaseLine = std::string(kDatabaseKey) + "=" + databaseValue;
  const int at = indexOfDatabaseLine(lines);
  if (at < 0) {
    lines.add(databaseLine);
  } else {
    lines[static_cast<std::size_t>(at)] = databaseLine;
  }
  return lines.saveToFile(path);
}

}  // namespace ostrel::text
