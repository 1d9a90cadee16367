#pragma once
// Where the running program lies.

#include <string>

namespace ostrel::servicehost {

// The full path of the running executable (/proc/self/exe), links
// resolved; empty when it cannot be read.
std::string executablePath();

// The folder of the running executable with a trailing "/"; empty when it
// cannot be read.
std::string executableFolder();

}  // namespace ostrel::servicehost
