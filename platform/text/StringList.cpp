#include "platform/text/StringList.h"

#include "platform/fs/FileRead.h"
#include "platform/fs/FileReplace.h"
#include "platform/text/AsciiText.h"

namespace ostrel::text {

StringList StringList::fromBytes(std::string_view bytes) {
  DecodedText decoded = decodeText(bytes);
  const std::string& text = decoded.utf8;
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) {
      lines.emplace_back(text.substr(start));
      break;
    }
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
    if (text[end] == '\r' && start < text.size() && text[start] == '\n') ++start;
  }
  return StringList(std::move(lines), decoded.encoding);
}

bool StringList::loadFromFile(const std::string& path) {
  std::string bytes;
  if (!fs::readFileBytes(path, bytes)) return false;
  *this = fromBytes(bytes);
  return true;
}

std::string StringList::toBytes() const {
  std::string text;
  for (const std::string& line : lines_) {
    text += line;
    text += "\r\n";
  }
  return encodeText(text, encoding_);
}

bool StringList::saveToFile(const std::string& path) const { return fs::replaceFileContents(path, toBytes()); }

int StringList::indexOfName(std::string_view name) const {
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    const auto eq = lines_[i].find('=');
    if (eq != std::string::npos && equalsIgnoreCase(std::string_view(lines_[i]).substr(0, eq), name)) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

std::string StringList::value(std::string_view name) const {
  const int i = indexOfName(name);
  if (i < 0) return {};
  const std::string& line = lines_[static_cast<std::size_t>(i)];
  return line.substr(line.find('=') + 1);
}

void StringList::setValue(std::string_view name, std::string_view value) {
  std::string line = std::string(name) + "=" + std::string(value);
  const int i = indexOfName(name);
  if (i < 0) {
    lines_.push_back(std::move(line));
  } else {
    lines_[static_cast<std::size_t>(i)] = std::move(line);
  }
}

}  // namespace ostrel::text
