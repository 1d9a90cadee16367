#pragma once
// Decoding of the program login values kept in the OPTIONS table.

#include <string>

namespace ostrel::methods {

// The stored login values are plain text: the result is the argument.
std::string DecodeStr(const std::string& value);

}  // namespace ostrel::methods
