#pragma once
// The machine's name as the server reports it.

#include <string>

namespace ostrel::fs {

// The host name (gethostname), cut to 15 characters as computer names are
// kept; empty when it cannot be read.
std::string computerName();

}  // namespace ostrel::fs
