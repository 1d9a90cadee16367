#pragma once
// Copying a file without ever replacing one.

#include <string>

namespace ostrel::fs {

// Copies `from` to `to` when `to` does not exist yet (the target is created
// exclusively, so a file that appears meanwhile is not overwritten either).
// False when the source is missing, the target exists or the copy fails; a
// failed copy leaves no partial target behind.
bool copyFileNoOverwrite(const std::string& from, const std::string& to);

}  // namespace ostrel::fs
