#pragma once
// A lock per name (a database, a catalogue file), for work that sessions of
// this process must not do on one thing at the same time. Names stay known
// for the life of the registry; there are only as many as the libraries and
// files of the program folder.

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace ostrel::methods {

class NamedLocks {
 public:
  // The lock of `name`, made on first use; the same object for every
  // caller that gives the same name.
  std::mutex& lockFor(const std::string& name);

 private:
  std::mutex mutex_;  // guards locks_
  std::map<std::string, std::unique_ptr<std::mutex>> locks_;
};

// A file or database path in the form that names it for a lock: local
// paths made absolute and free of "." and ".." parts and of links where
// they exist; a path that begins with a database host stays as it is.
std::string lockNameOfPath(const std::string& path);

}  // namespace ostrel::methods
