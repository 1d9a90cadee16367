#include "monitor/OptionsFiles.h"

#include <charconv>
#include <stdexcept>

#include "platform/text/AsciiText.h"
#include "platform/text/StringList.h"

namespace ostrel::monitor {

namespace {

// Whether the part of `line` before its first "=" is `name`, as
// StringList::indexOfName compares.
bool hasName(const std::string& line, std::string_view name) {
  const auto eq = line.find('=');
  return eq != std::string::npos && text::equalsIgnoreCase(std::string_view(line).substr(0, eq), name);
}

void save(text::StringList& list, const std::string& path) {
  list.setEncoding(text::TextEncoding::Utf8);
  if (!list.saveToFile(path)) throw std::runtime_error("Cannot create file \"" + path + "\".");
}

}  // namespace

std::optional<KeyFile> KeyFile::read(const std::string& path) {
  text::StringList list;
  if (!list.loadFromFile(path)) return std::nullopt;
  KeyFile file;
  file.lines_ = std::move(list.lines());
  return file;
}

std::string KeyFile::value(std::string_view name) const { return text::StringList(lines_).value(name); }

int integerOr(std::string_view number, int fallback) {
  number = text::trimBlanks(number);
  if (!number.empty() && number.front() == '+') {
    number.remove_prefix(1);
    if (!number.empty() && number.front() == '-') return fallback;
  }
  if (number.empty()) return fallback;
  int value = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (error != std::errc() || end != number.data() + number.size()) return fallback;
  return value;
}

void writeKeys(const std::string& path, const std::vector<std::pair<std::string, std::string>>& keys) {
  text::StringList list;
  list.loadFromFile(path);  // a missing file starts empty
  std::vector<std::string>& lines = list.lines();
  for (const auto& [name, value] : keys) {
    const int first = value.empty() ? -1 : list.indexOfName(name);
    // Every line of that name goes but the first, which takes the value.
    for (int i = static_cast<int>(lines.size()) - 1; i > first; --i) {
      if (hasName(lines[static_cast<std::size_t>(i)], name)) lines.erase(lines.begin() + i);
    }
    if (!value.empty()) list.setValue(name, value);
  }
  save(list, path);
}

void writeServerOptions(const std::string& path, const ServerOptions& options) {
  writeKeys(path, {{"Port", options.port},
                   {"SessionTimeout", options.sessionTimeout},
                   {"IPAddrMode", std::to_string(options.ipAddrMode)}});
}

void writeModulePorts(const std::string& path, const ModulePorts& ports) {
  writeKeys(path, {{"Port", ports.corvalePort}, {"iPort", ports.pellionPort}});
}

void writeLines(const std::string& path, const std::vector<std::string>& lines) {
  text::StringList list(lines);
  save(list, path);
}

std::optional<std::vector<std::string>> readLines(const std::string& path) {
  text::StringList list;
  if (!list.loadFromFile(path)) return std::nullopt;
  return std::move(list.lines());
}

}  // namespace ostrel::monitor
