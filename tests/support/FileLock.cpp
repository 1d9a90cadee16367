/*
 * Opens or creates the lock file and blocks in flock until the lock is granted, closing the
 * descriptor if locking fails; closing it in the destructor releases the lock.
 */
#include "tests/support/FileLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace ostrel::test {

FileLock::FileLock(const std::filesystem::path& file, Kind kind)
    : fd_(::open(file.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600)) {
  if (fd_ < 0) throw std::runtime_error("cannot open " + file.string());
  int rc;
  // The wait is retried only when a signal interrupts it.
  do {
    rc = ::flock(fd_, kind == Exclusive ? LOCK_EX : LOCK_SH);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    ::close(fd_);
    throw std::runtime_error("cannot lock " + file.string());
  }
}

FileLock::~FileLock() { ::close(fd_); }

}  // namespace ostrel::test
