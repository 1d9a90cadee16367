#include "platform/rpc/OpenFileSource.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace ostrel::rpc {

OpenFileSource::OpenFileSource(int fd, std::uint64_t size, std::string name)
    : fd_(fd), size_(size), name_(std::move(name)) {}

OpenFileSource::~OpenFileSource() {
  if (fd_ >= 0) ::close(fd_);
}

std::size_t OpenFileSource::read(char* data, std::size_t size) {
  const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(size, size_ - position_));
  if (wanted == 0) return 0;
  for (;;) {
    const ssize_t n = ::pread(fd_, data, wanted, static_cast<off_t>(position_));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error("Cannot read \"" + name_ + "\": " + std::strerror(errno));
    if (n == 0) throw std::runtime_error("The file \"" + name_ + "\" became shorter while it was sent.");
    position_ += static_cast<std::uint64_t>(n);
    return static_cast<std::size_t>(n);
  }
}

}  // namespace ostrel::rpc
