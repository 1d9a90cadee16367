#include "platform/fs/ProcessLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace ostrel::fs {

namespace {

// Read access suffices for flock, and lets a process of another user in
// the file's group take its turn when it may not write the file.
int openForLocking(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0 || errno != ENOENT) return fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

ProcessLock::ProcessLock(const std::string& path, Wait wait) {
  const int fd = openForLocking(path);
  if (fd < 0) throw std::runtime_error("Cannot open the lock " + path + ": " + std::strerror(errno));
  const int operation = wait == Wait::Never ? LOCK_EX | LOCK_NB : LOCK_EX;
  int result;
  do {
    result = ::flock(fd, operation);
  } while (result != 0 && errno == EINTR);
  if (result == 0) {
    fd_ = fd;
    return;
  }
  const int error = errno;
  ::close(fd);
  if (wait == Wait::Never && error == EWOULDBLOCK) return;
  throw std::runtime_error("Cannot lock " + path + ": " + std::strerror(error));
}

ProcessLock::~ProcessLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the descriptor releases the lock
}

}  // namespace ostrel::fs
