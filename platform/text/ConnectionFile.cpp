#include "platform/text/ConnectionFile.h"

#include "platform/text/AsciiText.h"

namespace ostrel::text {

namespace {

constexpr std::string_view kDatabaseKey = "Database";

// Whether a line after the header holds the key `Database`. Blanks around
// the key are allowed, as the loader allows them.
bool isDatabaseLine(const std::string& line) {
  const auto eq = line.find('=');
  return eq != std::string::npos && equalsIgnoreCase(trimBlanks(std::string_view(line).substr(0, eq)), kDatabaseKey);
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
  // The first Database line gets the value and any later one goes, so the
  // file names one database whichever occurrence a reader would take.
  const std::string databaseLine = std::string(kDatabaseKey) + "=" + databaseValue;
  std::vector<std::string>& all = lines.lines();
  bool written = false;
  for (std::size_t i = 1; i < all.size();) {
    if (!isDatabaseLine(all[i])) {
      ++i;
    } else if (!written) {
      all[i++] = databaseLine;
      written = true;
    } else {
      all.erase(all.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  if (!written) lines.add(databaseLine);
  return lines.saveToFile(path);
}

}  // namespace ostrel::text
