/*
 * Registers this server process among those serving one program folder and refuses to join
 * incompatible ones. Each process writes an entry file named "<token>.process" holding its host
 * name, boot id, pid and engine lock folder, then keeps a lock on that file for as long as the
 * object lives. The constructor, the destructor and whileListed each first take a waiting lock on
 * the "processes/" folder itself (the turn). While holding it they scan the entries, and
 * runningProcesses deletes any entry whose lock can be taken because its owner has ended.
 */
#include "server/container/FolderProcesses.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/fs/FileRead.h"
#include "platform/fs/FileWrite.h"
#include "platform/fs/ProcessLock.h"
#include "platform/rpc/SecureRandom.h"

namespace stdfs = std::filesystem;

namespace ostrel::container {

namespace {

constexpr const char* kFolderName = "processes/";
constexpr const char* kEntryExtension = ".process";

// Who runs a process, as far as sharing the engine's lock files goes.
struct Entry {
  std::string host;
  std::string boot;  // the kernel's id of the machine's current boot
  std::string pid;
  std::string lockFolder;
};

std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

std::string hostName() {
  char name[256] = {};
  // Passing one byte less than the buffer keeps the last byte zero, so the name stays terminated
  // even when gethostname truncates it. A failure gives an empty host name.
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

// Containers of one machine share it; another machine, or this one after a
// reboot (when every process of before has ended), has another.
std::string bootId() {
  std::string text;
  // An unreadable boot id file gives an empty boot id.
  if (!fs::readFileBytes("/proc/sys/kernel/random/boot_id", text)) return {};
  return firstLine(text);
}

Entry thisProcess(const std::string& lockFolder) {
  return {hostName(), bootId(), std::to_string(::getpid()), lockFolder};
}

std::string entryText(const Entry& e) {
  return "Host=" + e.host + "\nBoot=" + e.boot + "\nPid=" + e.pid + "\nLockFolder=" + e.lockFolder + "\n";
}

// Lines without '=' and unknown keys are skipped, a repeated key keeps its last value, and missing
// keys stay empty. The value is everything after the first '=', so "LockFolder=/a=b" gives "/a=b".
Entry parseEntry(const std::string& text) {
  Entry e;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    const std::string value = line.substr(eq + 1);
    if (key == "Host") e.host = value;
    else if (key == "Boot") e.boot = value;
    else if (key == "Pid") e.pid = value;
    else if (key == "LockFolder") e.lockFolder = value;
  }
  return e;
}

bool isToken(const std::string& name) {
  // Only names of exactly 16 lowercase hex digits count, so other files in the folder are never
  // read or removed.
  if (name.size() != 16) return false;
  for (char c : name)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

struct Running {
  std::string token;
  Entry entry;
};

// The entries of running processes in `folder`; the entries of processes
// that ended go. The caller holds the turn.
std::vector<Running> runningProcesses(const std::string& folder) {
  std::vector<Running> running;
  std::error_code ec;
  for (const stdfs::directory_entry& item : stdfs::directory_iterator(folder, ec)) {
    const stdfs::path path = item.path();
    if (path.extension() != kEntryExtension || !isToken(path.stem().string())) continue;
    {
      // A lock that can be taken means the owner's lock is gone. The file is removed while this
      // probe still holds the lock.
      const fs::ProcessLock probe(path.string(), fs::ProcessLock::Wait::Never);
      if (probe.held()) {
        std::error_code ignored;
        stdfs::remove(path, ignored);
        continue;
      }
    }
    std::string text;
    // A failed read leaves the text empty, so the entry parses to empty fields and is compared
    // like any other.
    fs::readFileBytes(path.string(), text);
    running.push_back({path.stem().string(), parseEntry(text)});
  }
  // A folder that cannot be opened leaves the loop empty and is reported here rather than read as
  // no processes.
  if (ec) throw std::runtime_error("Cannot list the running processes in " + folder + ": " + ec.message());
  return running;
}

// Why `other` and this process cannot serve one folder; empty when they can.
std::string conflict(const Entry& self, const Entry& other) {
  // The same host name with another boot id also counts as another machine.
  if (other.host != self.host || other.boot != self.boot)
    return "it runs on the machine \"" + other.host + "\", this process on \"" + self.host + "\"";
  // Lock folders are compared as plain strings, which is why EngineLockFolder returns a canonical
  // path.
  if (other.lockFolder != self.lockFolder)
    return "it uses the engine lock folder " + other.lockFolder + ", this process " + self.lockFolder;
  return {};
}

}  // namespace

struct FolderProcesses::Alive {
  // With Wait::Never the lock is not waited for; held() tells whether it was got.
  explicit Alive(const std::string& path) : lock(path, fs::ProcessLock::Wait::Never) {}
  fs::ProcessLock lock;
};

std::string FolderProcesses::newToken() {
  return rpc::randomSessionName().substr(0, 16);
}

FolderProcesses::FolderProcesses(const std::string& appDir, std::string token, const std::string& lockFolder)
    : folder_(appDir + kFolderName), token_(std::move(token)) {
  std::error_code ec;
  stdfs::create_directory(folder_, ec);
  if (ec) throw std::runtime_error("Cannot create the folder " + folder_ + ": " + ec.message());
  // The turn is held until the constructor returns, so no other process can scan or enter between
  // the conflict check and this entry being written and locked.
  const fs::ProcessLock turn(folder_, fs::ProcessLock::Wait::UntilFree);

  const Entry self = thisProcess(lockFolder);
  for (const Running& other : runningProcesses(folder_)) {
    const std::string why = conflict(self, other.entry);
    if (why.empty()) continue;
    throw FolderShareRefused(
        "The program folder " + appDir + " is served by the process " + other.entry.pid +
        " that this one cannot share its embedded databases with: " + why +
        ". Every server process of one program folder must run on one machine with one engine lock folder "
        "(FIREBIRD_LOCK); end that process first, or give this one a program folder of its own.");
  }

  const std::string path = folder_ + token_ + kEntryExtension;
  // O_EXCL makes an existing file with the same token fail instead of being overwritten.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("Cannot create " + path + ": " + std::strerror(errno));
  const std::error_code written = fs::writeAll(fd, entryText(self));
  ::close(fd);
  if (written) {
    stdfs::remove(path, ec);
    throw std::runtime_error("Cannot write " + path + ": " + written.message());
  }
  alive_ = std::make_unique<Alive>(path);
  if (!alive_->lock.held()) throw std::runtime_error("Cannot lock " + path);
}

FolderProcesses::~FolderProcesses() {
  try {
    // Removing the file before releasing its lock, both under the turn, means no scan sees this
    // entry unlocked.
    const fs::ProcessLock turn(folder_, fs::ProcessLock::Wait::UntilFree);
    std::error_code ignored;
    stdfs::remove(folder_ + token_ + kEntryExtension, ignored);
    alive_.reset();
  } catch (const std::exception&) {
    // The entry stays; its lock goes with this process, so it reads as ended.
  }
}

void FolderProcesses::whileListed(const std::function<void(const std::vector<std::string>& running)>& work) const {
  // The turn stays held while work runs, so the token list cannot change under it.
  const fs::ProcessLock turn(folder_, fs::ProcessLock::Wait::UntilFree);
  std::vector<std::string> tokens;
  for (const Running& process : runningProcesses(folder_)) tokens.push_back(process.token);
  work(tokens);
}

std::string EngineLockFolder() {
  const char* folder = std::getenv("FIREBIRD_LOCK");
  // Unset and empty are both returned as an empty string, so two processes without FIREBIRD_LOCK
  // agree.
  if (folder == nullptr || *folder == '\0') return {};
  std::error_code ec;
  const stdfs::path real = stdfs::weakly_canonical(folder, ec);
  // When canonicalisation fails, the raw variable value is used instead.
  return ec ? std::string(folder) : real.string();
}

}  // namespace ostrel::container
