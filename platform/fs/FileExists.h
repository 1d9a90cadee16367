#pragma once
// Whether a file is there.

#include <string>

namespace ostrel::fs {

// True when `path` names a file or folder, links followed (a link whose
// target is missing counts as missing). False as well when the path cannot
// be examined (a folder on the way without search permission).
bool fileExists(const std::string& path);

}  // namespace ostrel::fs
