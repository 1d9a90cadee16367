#pragma once
// The record of the files the backup runner made itself: backups and
// their zips in a backup folder, restored databases waiting in a database
// folder's "tmp" folder. Those folders are written by others too (the
// Firebird server's user writes there for the backup tool, and so may
// anyone that server lets create a database), so the server lists,
// restores and swaps in only a file whose record still matches what is on
// disk: the same path, a regular file (not a link), the same device,
// inode, size and modification time.
//
// The record is the file "ostrel_made.txt" of the program folder, which
// only the server's own user writes; one line per file:
//   path TAB device TAB inode TAB size TAB mtime-ns TAB note
// Every change takes the lock file "ostrel_made.lock" beside it (shared by
// all processes of the folder), drops the lines of files that are gone or
// changed, and replaces the file whole.

#include <string>

namespace ostrel::methods {

class MadeFiles {
 public:
  // The record of the program folder `appDir` (ending in "/").
  explicit MadeFiles(const std::string& appDir);

  // Records the file `path` as it is now, with `note` (one line of text).
  // Throws std::runtime_error when it is no regular file or the record
  // cannot be written.
  void record(const std::string& path, const std::string& note = {});
  // Whether `path` is recorded and is still the file recorded; `note`,
  // when given, gets its note.
  bool made(const std::string& path, std::string* note = nullptr) const;

 private:
  std::string path_;
  std::string lockPath_;
};

}  // namespace ostrel::methods
