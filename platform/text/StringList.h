#pragma once
// Lines of a text file, read in any of the encodings the system's files come
// in and written back in the same one. Lines of the form name=value can be
// looked up and set by name.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text/TextEncoding.h"

namespace ostrel::text {

class StringList {
 public:
  StringList() = default;
  explicit StringList(std::vector<std::string> lines, TextEncoding encoding = TextEncoding::Utf8)
      : lines_(std::move(lines)), encoding_(encoding) {}

  // Splits `bytes` into lines: UTF-8 with or without a byte order mark or
  // UTF-16 with one, lines ended by CR LF, LF or a lone CR. A line end at
  // the very end does not start another line.
  static StringList fromBytes(std::string_view bytes);

  // Replaces the content with the lines of the file. False, with the list
  // unchanged, when the file cannot be read.
  bool loadFromFile(const std::string& path);

  // The lines in the list's encoding (with its byte order mark), each ended
  // by CR LF.
  std::string toBytes() const;

  // Writes toBytes() to `path`, replacing the file as a whole: on failure
  // the old file stays as it was.
  bool saveToFile(const std::string& path) const;

  std::vector<std::string>& lines() { return lines_; }
  const std::vector<std::string>& lines() const { return lines_; }
  std::size_t size() const { return lines_.size(); }
  bool empty() const { return lines_.empty(); }
  std::string& operator[](std::size_t i) { return lines_[i]; }
  const std::string& operator[](std::size_t i) const { return lines_[i]; }
  void add(std::string line) { lines_.push_back(std::move(line)); }

  TextEncoding encoding() const { return encoding_; }
  void setEncoding(TextEncoding encoding) { encoding_ = encoding; }

  // Index of the first line whose part before its first '=' equals `name`
  // without regard to ASCII case; -1 when there is none. Lines without '='
  // have no name.
  int indexOfName(std::string_view name) const;

  // The part after the first '=' of the line found by indexOfName, byte for
  // byte; empty when there is no such line.
  std::string value(std::string_view name) const;

  // Replaces the line found by indexOfName with name=value, or appends such
  // a line when there is none.
  void setValue(std::string_view name, std::string_view value);

 private:
  std::vector<std::string> lines_;
  TextEncoding encoding_ = TextEncoding::Utf8;
};

}  // namespace ostrel::text
