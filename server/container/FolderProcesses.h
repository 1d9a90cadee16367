#pragma once
// The server processes that serve one program folder, as each of them sees
// the others: each running process has an entry in the folder's
// "processes/" folder, a file named after the process's token that holds
// its machine, process id and the database engine's lock folder, and that
// it keeps locked (flock) while it runs. An entry whose lock can be taken
// belongs to a process that ended (a kill included) and is removed by
// whoever finds it. Entries are added, checked and removed in turns, under
// a lock on the "processes/" folder itself.
//
// The embedded databases of a folder stay sound only while every process
// that attaches them shares the engine's lock files: one machine and one
// lock folder (FIREBIRD_LOCK). A process that would join running ones on
// another machine, or with another lock folder, is refused.

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace ostrel::container {

// A start refused because the folder's running processes could not share
// the embedded databases with this one.
class FolderShareRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Between a process's token and the rest of its session names.
inline constexpr const char* kSessionOwnerSeparator = "-";

class FolderProcesses {
 public:
  // A new token: 16 random hex digits, never the same for two processes.
  static std::string newToken();

  // Enters this process into the list of `appDir` (a folder name ending
  // in '/') under `token`, with `lockFolder` as its engine lock folder.
  // Throws FolderShareRefused when a running process of the folder is on
  // another machine or uses another lock folder, std::runtime_error when
  // the entry cannot be made.
  FolderProcesses(const std::string& appDir, std::string token, const std::string& lockFolder);
  // Removes the entry.
  ~FolderProcesses();
  FolderProcesses(const FolderProcesses&) = delete;
  FolderProcesses& operator=(const FolderProcesses&) = delete;

  const std::string& token() const { return token_; }

  // Runs `work` with the tokens of the folder's running processes (this
  // one's among them), while no process can enter or leave the list.
  void whileListed(const std::function<void(const std::vector<std::string>& running)>& work) const;

 private:
  struct Alive;  // the lock on this process's entry

  std::string folder_;
  std::string token_;
  std::unique_ptr<Alive> alive_;
};

// The engine lock folder this process uses: FIREBIRD_LOCK, as a real path
// where it exists.
std::string EngineLockFolder();

}  // namespace ostrel::container
