#pragma once
// A lock on a file (flock), held while the object lives, that orders work
// among the test processes of one build: building a shared template once,
// starting or ending the shared Firebird server. A process that dies lets
// go of its locks.

#include <filesystem>

namespace ostrel::test {

class FileLock {
 public:
  enum Kind { Exclusive, Shared };
  // Opens (creating) `file` and waits for the lock; throws
  // std::runtime_error when it cannot.
  explicit FileLock(const std::filesystem::path& file, Kind kind = Exclusive);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_;
};

}  // namespace ostrel::test
