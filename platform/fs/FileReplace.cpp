#include "platform/fs/FileReplace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <string>

namespace ostrel::fs {

namespace {

std::atomic<unsigned> nextTempNumber{0};

// The file a link finally points at; the path itself when it is no link or
// does not exist yet.
std::string resolveLinks(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return path;
  return resolved;
}

bool writeAll(int fd, const std::string& content) {
  const char* data = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    const ssize_t written = ::write(fd, data, left);
    if (written < 0) return false;
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  return true;
}

}  // namespace

bool replaceFileContents(const std::string& path, const std::string& content) {
  const std::string target = resolveLinks(path);

  struct stat st {};
  const bool exists = ::stat(target.c_str(), &st) == 0;
  // A file without any write bit counts as read-only even for root, as a
  // read-only file does for an administrator elsewhere.
  if (exists && (!S_ISREG(st.st_mode) || (st.st_mode & 0222) == 0 || ::access(target.c_str(), W_OK) != 0)) {
    return false;
  }

  // A new file gets 0666 less the umask, applied by open() itself.
  std::string temp;
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    temp = target + ".tmp" + std::to_string(::getpid()) + "-" + std::to_string(nextTempNumber++);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;

  bool ok = writeAll(fd, content);
  if (exists && ok) ok = ::fchmod(fd, st.st_mode & 07777) == 0;
  if (exists && ok && ::geteuid() == 0) {
    // Root may replace files of other users: keep the owner as it was.
    ok = ::fchown(fd, st.st_uid, st.st_gid) == 0;
  }
  ok = ok && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (ok) ok = ::rename(temp.c_str(), target.c_str()) == 0;
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

}  // namespace ostrel::fs
