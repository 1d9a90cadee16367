#pragma once
// An exclusive lock that every process of this machine honours: an
// advisory lock (flock) on a lock file, or on a folder. Several server
// processes that share a program folder take turns through it where they
// read, change and write back the same file.
//
// The lock belongs to the open file, not to the process, so two threads of
// one process that each hold a ProcessLock on the same path take turns as
// well. It goes when the holder ends, a kill included: a lock is never
// left behind.
//
// Files that are replaced by renaming a new copy over them cannot carry
// the lock themselves (each copy is another file): lock a file beside them
// that stays, or their folder.

#include <string>

namespace ostrel::fs {

class ProcessLock {
 public:
  enum class Wait {
    UntilFree,  // block until the lock is granted
    Never,      // try once
  };

  // Opens `path` (created with mode 0666 less the umask when missing and
  // it is not a folder) and locks it. Throws std::runtime_error when the
  // path can be neither opened nor created, or the lock fails for another
  // reason than being held elsewhere.
  ProcessLock(const std::string& path, Wait wait);
  // Releases the lock.
  ~ProcessLock();
  ProcessLock(const ProcessLock&) = delete;
  ProcessLock& operator=(const ProcessLock&) = delete;

  // Always true with Wait::UntilFree; with Wait::Never, false when another
  // holder has it.
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace ostrel::fs
