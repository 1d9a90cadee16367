// Ini files and connection files as the server reads them from disk, in
// any encoding. Every section found must be found again by its name; a
// value written must read back from the file; a connection file pointed at
// a database must name it on one line after its header.

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "platform/fs/FileRead.h"
#include "platform/text/AsciiText.h"
#include "platform/text/ConnectionFile.h"
#include "platform/text/IniFile.h"

namespace {

namespace text = ostrel::text;
using ostrel::fuzz::fail;

// Truncates the file and writes the raw input bytes. The stream is a temporary, so it is closed at
// the end of this statement, before any reader opens the path.
void writeFile(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Used only to compare the file's bytes before and after a rewrite that reported no change.
std::string readFile(const std::string& path) {
  std::string bytes;
  ostrel::fs::readFileBytes(path, bytes);
  return bytes;
}

// Each name that sectionNames lists must be found again by sectionExists. Each listed key must be
// non-empty, hold no '=' and be found by valueExists. readInteger and readBool run only to
// exercise their conversions; their results are dropped. A write followed by a fresh read then
// checks the round trip.
void checkIni(const std::string& path) {
  text::IniFile ini(path);
  const std::vector<std::string> sections = ini.sectionNames();
  for (const std::string& section : sections) {
    if (!ini.sectionExists(section)) fail("a listed section is not found by its name");
    for (const text::IniEntry& entry : ini.sectionValues(section)) {
      if (entry.key.empty() || entry.key.find('=') != std::string::npos) fail("a key is empty or holds '='");
      (void)ini.readInteger(section, entry.key, 0);
      (void)ini.readBool(section, entry.key, false);
      if (!ini.valueExists(section, entry.key)) fail("a listed key is not found by its name");
    }
  }
  // An input with no sections writes into a new "Fuzz" section, so the round trip runs on empty
  // input too.
  const std::string section = sections.empty() ? "Fuzz" : sections.front();
  if (!ini.writeString(section, "Backup", "n")) fail("the ini file cannot be written");
  // A second IniFile reopens the file, so the value must have reached disk, not only the first
  // object. The default "?" makes a missing key fail.
  if (text::IniFile(path).readString(section, "Backup", "?") != "n") fail("a written value does not read back");
}

// A rewrite reported as refused must leave the file byte for byte as it was.
void checkConnectionFile(const std::string& path) {
  const std::string before = readFile(path);
  if (!text::rewriteConnectionFile(path, "lib.fdb", "/data/lib.fdb")) {
    if (readFile(path) != before) fail("a connection file that was not rewritten changed");
    return;
  }
  text::StringList lines;
  if (!lines.loadFromFile(path) || lines.empty() || lines[0] != "[lib.fdb]") {
    fail("a rewritten connection file does not start with its section");
  }
  // Key names are compared ignoring letter case and surrounding blanks. Both "Database=..." and "
  // Database = ..." therefore count, and the rewrite must leave exactly one.
  int databaseLines = 0;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto eq = lines[i].find('=');
    if (eq == std::string::npos) continue;
    if (!text::equalsIgnoreCase(text::trimBlanks(std::string_view(lines[i]).substr(0, eq)), "Database")) continue;
    ++databaseLines;
    if (lines[i] != "Database=/data/lib.fdb") fail("a rewritten connection file names another database");
  }
  if (databaseLines != 1) fail("a rewritten connection file does not name its database once");
  // The section is looked up as "LIB.FDB" while the first line must read "[lib.fdb]", so the
  // lookup has to match it across letter case.
  const auto params = text::loadConnectionSection(path, "LIB.FDB");
  if (!params) fail("a rewritten connection file has no section");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // One fixed path in the process's scratch folder, overwritten by every input.
  const std::string path = (ostrel::fuzz::scratchFolder() / "fuzz.ini").string();
  const std::string_view bytes = ostrel::fuzz::bytesOf(data, size);
  writeFile(path, bytes);
  checkIni(path);
  // checkIni wrote a Backup value into the file, so the input is written again before the
  // connection-file check.
  writeFile(path, bytes);
  checkConnectionFile(path);
  return 0;
}
