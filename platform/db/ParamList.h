#pragma once
// The parameter list of a connection: ordered key/value pairs whose keys
// are matched without regard to case (Database, User_Name, Password,
// RoleName, SQLDialect, ServerCharSet, WaitOnLocks, TrimChar, UseUnicode...).
// Values are kept byte for byte.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::db {

class ParamList {
 public:
  using Entry = std::pair<std::string, std::string>;

  ParamList() = default;
  ParamList(std::initializer_list<Entry> entries);

  const std::vector<Entry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

  bool has(std::string_view key) const;
  // Value of the first entry named `key`, or `fallback` when there is none.
  std::string value(std::string_view key, std::string_view fallback = {}) const;
  // "True"/"False" (any case; also 1/0, yes/no), else `fallback`.
  bool boolValue(std::string_view key, bool fallback) const;
  // A decimal integer, else `fallback`.
  int intValue(std::string_view key, int fallback) const;

  // Replaces the value of the first entry named `key`, or appends one.
  void set(std::string_view key, std::string_view value);
  void remove(std::string_view key);
  void clear() { entries_.clear(); }

  bool operator==(const ParamList&) const = default;

 private:
  std::vector<Entry> entries_;
};

// Case-insensitive comparison of ASCII names (keys, field names).
bool sameName(std::string_view a, std::string_view b);

}  // namespace ostrel::db
