#include "server/methods/ServerGlobals.h"

#include <atomic>
#include <shared_mutex>
#include <stdexcept>

namespace ostrel::methods {

namespace {

constexpr int kDefaultSessionTimeout = 60;

struct Options {
  std::string serverPort;
  int sessionTimeout = kDefaultSessionTimeout;
  ProgramLogins logins;
};

std::shared_mutex& mutex() {
  static std::shared_mutex m;
  return m;
}

Folders& folders() {
  static Folders f;
  return f;
}

Options& options() {
  static Options o;
  return o;
}

// What this thread holds of the lock, so that a reader or writer that calls
// back into these functions (a connection's before-connect code asking for
// the database password while it reads the folders) does not take it twice.
enum class Held { None, Shared, Exclusive };
thread_local Held held = Held::None;

class ReadGuard {
 public:
  ReadGuard() {
    if (held != Held::None) return;
    mutex().lock_shared();
    held = Held::Shared;
    owner_ = true;
  }
  ~ReadGuard() {
    if (!owner_) return;
    held = Held::None;
    mutex().unlock_shared();
  }
  ReadGuard(const ReadGuard&) = delete;
  ReadGuard& operator=(const ReadGuard&) = delete;

 private:
  bool owner_ = false;
};

class WriteGuard {
 public:
  WriteGuard() {
    if (held == Held::Exclusive) return;
    if (held == Held::Shared) throw std::logic_error("server values changed while being read on the same thread");
    mutex().lock();
    held = Held::Exclusive;
    owner_ = true;
  }
  ~WriteGuard() {
    if (!owner_) return;
    held = Held::None;
    mutex().unlock();
  }
  WriteGuard(const WriteGuard&) = delete;
  WriteGuard& operator=(const WriteGuard&) = delete;

 private:
  bool owner_ = false;
};

std::atomic<bool> noAuthCheck{false};

}  // namespace

Folders currentFolders() {
  ReadGuard guard;
  return folders();
}

void readFolders(const std::function<void(const Folders&)>& reader) {
  ReadGuard guard;
  reader(folders());
}

void modifyFolders(const std::function<void(Folders&)>& change) {
  WriteGuard guard;
  change(folders());
}

void setAppDir(const std::string& appDir) {
  modifyFolders([&](Folders& f) { f.AppDir = appDir; });
}

void setAccountSubDir(const std::string& accountSubDir) {
  modifyFolders([&](Folders& f) { f.AccountSubDir = accountSubDir; });
}

void setViewFolder(const std::string& viewFolder) {
  modifyFolders([&](Folders& f) { f.ViewFolder = viewFolder; });
}

SelectedLibrary selectedLibrary() {
  ReadGuard guard;
  const Folders& f = folders();
  return {f.DbIniName, f.DataDbDir, f.DataRootDir, f.ImgFolderName, f.ViewFolder};
}

void setSelectedLibrary(const SelectedLibrary& library) {
  modifyFolders([&](Folders& f) {
    f.DbIniName = library.DbIniName;
    f.DataDbDir = library.DataDbDir;
    f.DataRootDir = library.DataRootDir;
    f.ImgFolderName = library.ImgFolderName;
    f.ViewFolder = library.ViewFolder;
  });
}

bool NoAuthCheck() { return noAuthCheck.load(); }
void setNoAuthCheck(bool on) { noAuthCheck.store(on); }

std::string ServerPort() {
  ReadGuard guard;
  return options().serverPort;
}

void setServerPort(const std::string& port) {
  WriteGuard guard;
  options().serverPort = port;
}

int SessionTimeout() {
  ReadGuard guard;
  return options().sessionTimeout;
}

void setSessionTimeout(int minutes) {
  WriteGuard guard;
  options().sessionTimeout = minutes;
}

ProgramLogins programLogins() {
  ReadGuard guard;
  return options().logins;
}

void setProgramLogins(const ProgramLogins& logins) {
  WriteGuard guard;
  options().logins = logins;
}

void resetServerGlobals() {
  WriteGuard guard;
  folders() = Folders{};
  options() = Options{};
  noAuthCheck.store(false);
}

}  // namespace ostrel::methods
