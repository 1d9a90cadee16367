#include "platform/fs/AtomicFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "platform/fs/FileWrite.h"

namespace ostrel::fs {

namespace {

constexpr int kNameAttempts = 100;

std::atomic<unsigned> nextTempNumber{0};

std::error_code lastError() { return {errno, std::generic_category()}; }

std::string folderOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
}

}  // namespace

AtomicFile::AtomicFile(std::string target)
    : AtomicFile(target, target + ".tmp" + std::to_string(::getpid()) + "-") {}

AtomicFile::AtomicFile(std::string target, std::string tempStem, Naming naming)
    : target_(std::move(target)), tempStem_(std::move(tempStem)) {
  openError_ = open(naming);
}

AtomicFile::~AtomicFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_ && !tempName_.empty()) ::unlink(tempName_.c_str());
}

std::error_code AtomicFile::open(Naming naming) {
  if (naming == Naming::UnnamedWhereSupported) {
    // A new file gets 0666 less the umask, applied by open() itself.
    fd_ = ::open(folderOf(target_).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd_ >= 0) return {};
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return lastError();
  }
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    const std::string name = tempStem_ + std::to_string(nextTempNumber++);
    fd_ = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ >= 0) {
      tempName_ = name;
      return {};
    }
    if (errno != EEXIST) return lastError();
  }
  return std::make_error_code(std::errc::file_exists);
}

std::error_code AtomicFile::write(std::string_view bytes) { return write(bytes.data(), bytes.size()); }

std::error_code AtomicFile::write(const char* data, std::size_t size) {
  if (fd_ < 0) return std::make_error_code(std::errc::bad_file_descriptor);
  return writeAll(fd_, data, size);
}

std::error_code AtomicFile::keepModeAndOwner(const struct stat& existing) {
  if (std::error_code error = setMode(existing.st_mode & 07777)) return error;
  if (::geteuid() == 0 && ::fchown(fd_, existing.st_uid, existing.st_gid) != 0) return lastError();
  return {};
}

std::error_code AtomicFile::setMode(mode_t mode) {
  if (::fchmod(fd_, mode) != 0) return lastError();
  return {};
}

std::error_code AtomicFile::sync() {
  if (::fsync(fd_) != 0) return lastError();
  synced_ = true;
  return {};
}

std::error_code AtomicFile::closeFile() {
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return lastError();
  return {};
}

std::error_code AtomicFile::commit() {
  if (!synced_)
    if (std::error_code error = sync()) return error;
  // An unnamed file needs a name of its own before it can be renamed.
  if (tempName_.empty())
    if (std::error_code error = nameTheUnnamed()) return error;
  if (std::error_code error = closeFile()) return error;
  if (::rename(tempName_.c_str(), target_.c_str()) != 0) return lastError();
  committed_ = true;
  return {};
}

std::error_code AtomicFile::commitAsNew() {
  if (!synced_)
    if (std::error_code error = sync()) return error;
  if (std::error_code error = linkAs(target_)) return error;
  // The temporary name, if any, goes in the destructor.
  return closeFile();
}

std::error_code AtomicFile::nameTheUnnamed() {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    const std::string name = tempStem_ + std::to_string(nextTempNumber++);
    const std::error_code error = linkAs(name);
    if (!error) {
      tempName_ = name;
      return {};
    }
    if (error != std::errc::file_exists) return error;
  }
  return std::make_error_code(std::errc::file_exists);
}

std::error_code AtomicFile::linkAs(const std::string& name) {
  if (fd_ < 0) return std::make_error_code(std::errc::bad_file_descriptor);
  if (tempName_.empty()) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) != 0) return lastError();
  } else if (::link(tempName_.c_str(), name.c_str()) != 0) {
    return lastError();
  }
  return {};
}

std::error_code writeThenRename(const std::string& temp, const std::string& target,
                                const std::function<void(const std::string& temp)>& write) {
  try {
    write(temp);
  } catch (...) {
    std::remove(temp.c_str());
    throw;
  }
  if (::rename(temp.c_str(), target.c_str()) == 0) return {};
  const std::error_code error = lastError();
  std::remove(temp.c_str());
  return error;
}

}  // namespace ostrel::fs
