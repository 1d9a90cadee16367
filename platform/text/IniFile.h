#pragma once
// An ini file bound to a path: "[section]" lines followed by key=value lines.
// Keys, and unless the file is opened with SectionCase::Exact also section
// names, compare without regard to ASCII case, and the first match wins; values are kept byte for byte (everything after the first '=').
// Every write goes to disk at once and keeps every other line (comments,
// blank lines, lines of no known form) as it was, in the encoding the file
// was read in.

#include <string>
#include <string_view>
#include <vector>

#include "platform/text/StringList.h"

namespace ostrel::text {

struct IniEntry {
  std::string key;
  std::string value;
  bool operator==(const IniEntry&) const = default;
};

// How section names compare. Exact suits files whose sections name things
// that differ by case alone, such as file names on Linux.
enum class SectionCase { IgnoreAsciiCase, Exact };

class IniFile {
 public:
  // Reads the file; a missing or unreadable file gives an empty ini.
  explicit IniFile(std::string path, SectionCase sectionCase = SectionCase::IgnoreAsciiCase);

  const std::string& path() const { return path_; }

  std::string readString(std::string_view section, std::string_view key, std::string_view defaultValue) const;
  // The value as a decimal integer (blanks around it allowed); the default
  // when the key is missing or its value is no integer in range.
  int readInteger(std::string_view section, std::string_view key, int defaultValue) const;
  // An integer value is true when not 0; "true" and "false" are understood
  // too; anything else gives the default.
  bool readBool(std::string_view section, std::string_view key, bool defaultValue) const;

  // Names of the sections in file order, each name once.
  std::vector<std::string> sectionNames() const;
  // The key=value lines of the first section of that name, in order.
  std::vector<IniEntry> sectionValues(std::string_view section) const;
  bool sectionExists(std::string_view section) const;
  bool valueExists(std::string_view section, std::string_view key) const;

  // Replaces the value of the key in place when it exists, else adds
  // key=value after the last entry of the section, or a new section with it
  // at the end of the file. False when the file cannot be written (the
  // change is then not kept).
  bool writeString(std::string_view section, std::string_view key, std::string_view value);
  bool writeInteger(std::string_view section, std::string_view key, int value);
  // Written as "1" or "0".
  bool writeBool(std::string_view section, std::string_view key, bool value);

  // Removes every section of that name with all its lines.
  bool eraseSection(std::string_view section);
  // Removes the key from every section of that name.
  bool deleteKey(std::string_view section, std::string_view key);

 private:
  struct SectionRange {
    std::size_t header;  // index of the "[section]" line
    std::size_t end;     // index of the next section's header, or size()
  };

  std::vector<SectionRange> sectionsNamed(std::string_view section) const;
  // Index of the first line of `range` holding `key`, or -1.
  int findKey(const SectionRange& range, std::string_view key) const;
  bool commit(StringList changed);
  bool sameSection(std::string_view a, std::string_view b) const;

  std::string path_;
  SectionCase sectionCase_;
  StringList lines_;
};

}  // namespace ostrel::text
