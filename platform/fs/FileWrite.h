#pragma once
// Writing a whole buffer to a file descriptor.

#include <cstddef>
#include <string_view>
#include <system_error>

namespace ostrel::fs {

// Writes all `size` bytes of `data` to `fd`, continuing after short writes
// and writes interrupted by a signal. The error of the failing write (its
// errno, so ENOSPC and EDQUOT can be told apart), or no error.
std::error_code writeAll(int fd, const char* data, std::size_t size);
std::error_code writeAll(int fd, std::string_view bytes);

}  // namespace ostrel::fs
