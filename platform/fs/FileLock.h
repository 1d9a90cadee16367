#pragma once
// An exclusive advisory lock (flock) on a file, tried once without waiting.
//
// Every Firebird engine that has a database attached holds a lock of its
// own on the database file: a shared one for each embedded or SuperClassic
// process, an exclusive one for a SuperServer. So this lock is granted only
// while no attachment of any process has the file open, and while it is
// held no engine can attach the file: the file may then be copied or
// replaced without anyone losing a write.

#include <string>

namespace ostrel::fs {

class ExclusiveFileLock {
 public:
  enum class State {
    Held,     // the lock is ours until destruction
    InUse,    // someone else holds a lock on the file
    Missing,  // there is no such file
    Failed,   // the file cannot be opened or locked for another reason
  };

  // Opens `path` for reading and tries to lock it exclusively.
  explicit ExclusiveFileLock(const std::string& path);
  // Releases the lock.
  ~ExclusiveFileLock();
  ExclusiveFileLock(const ExclusiveFileLock&) = delete;
  ExclusiveFileLock& operator=(const ExclusiveFileLock&) = delete;

  State state() const { return state_; }
  bool held() const { return state_ == State::Held; }

 private:
  int fd_ = -1;
  State state_ = State::Failed;
};

}  // namespace ostrel::fs
