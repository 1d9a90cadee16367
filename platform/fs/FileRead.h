#pragma once
// Reading a whole file.

#include <string>

namespace ostrel::fs {

// Puts the whole content of the regular file `path` (links followed) into
// `content`. False when it is missing, no regular file or unreadable;
// `content` is then left as it was.
bool readFileBytes(const std::string& path, std::string& content);

}  // namespace ostrel::fs
