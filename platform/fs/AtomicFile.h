#pragma once
// A file written under a temporary name beside its target and given the
// target's name only once complete, so that readers see the old content or
// the new, never a mix, and a failure leaves the target as it was.

#include <sys/stat.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

namespace ostrel::fs {

class AtomicFile {
 public:
  enum class Naming {
    Named,                  // the temporary always has a name
    UnnamedWhereSupported,  // no name where the file system allows it (O_TMPFILE),
                            // so a crash leaves nothing behind
  };

  // Opens a new temporary file for `target`, named "<target>.tmp<pid>-<n>"
  // (the names a start-up clean-up recognises as left by an ended process).
  explicit AtomicFile(std::string target);
  // The same, named `tempStem` followed by a number unique in this process
  // (the next number is tried while a name is taken). `tempStem` belongs
  // in `target`'s folder: a rename moves a file within one file system only.
  AtomicFile(std::string target, std::string tempStem, Naming naming = Naming::Named);
  // Closes the file and removes the temporary unless it was committed.
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // Why the temporary could not be created (the folder missing or not
  // writable); no error when it is open. Every other call fails then.
  std::error_code openError() const { return openError_; }
  int fd() const { return fd_; }

  std::error_code write(std::string_view bytes);
  std::error_code write(const char* data, std::size_t size);

  // Gives the new file `existing`'s permission bits and, when this process
  // runs as root (which may replace files of other users), its owner.
  std::error_code keepModeAndOwner(const struct stat& existing);
  // Sets the new file's permission bits.
  std::error_code setMode(mode_t mode);

  // Forces the written bytes to disk; ENOSPC or EDQUOT here means the disk
  // could not take them.
  std::error_code sync();
  // Syncs (unless sync() did), closes and renames the file over the target,
  // replacing what is there.
  std::error_code commit();
  // Syncs (unless sync() did) and gives the file the target's name only
  // when no such name exists (EEXIST otherwise): of two writers of one new
  // name, exactly one wins.
  std::error_code commitAsNew();

 private:
  std::error_code open(Naming naming);
  std::error_code nameTheUnnamed();
  std::error_code linkAs(const std::string& name);
  std::error_code closeFile();

  std::string target_;
  std::string tempStem_;
  std::string tempName_;  // empty while the file has no name
  int fd_ = -1;
  bool synced_ = false;
  bool committed_ = false;
  std::error_code openError_;
};

// Has `write` create and fill the file named `temp` (a library or tool that
// writes by name), then renames it over `target`. When `write` throws or the
// rename fails, `temp` is removed; the exception goes on to the caller, the
// rename's error is returned.
std::error_code writeThenRename(const std::string& temp, const std::string& target,
                                const std::function<void(const std::string& temp)>& write);

}  // namespace ostrel::fs
