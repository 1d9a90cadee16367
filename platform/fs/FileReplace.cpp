#include "platform/fs/FileReplace.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "platform/fs/AtomicFile.h"

namespace ostrel::fs {

namespace {

// The file a link finally points at; the path itself when it is no link or
// does not exist yet.
std::string resolveLinks(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return path;
  return resolved;
}

std::error_code replace(const std::string& path, const std::string& content) {
  const std::string target = resolveLinks(path);

  struct stat st {};
  const bool exists = ::stat(target.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::is_a_directory);
  if (exists && !S_ISREG(st.st_mode)) return std::make_error_code(std::errc::invalid_argument);
  // A file without any write bit counts as read-only even for root, as a
  // read-only file does for an administrator elsewhere.
  if (exists && ((st.st_mode & 0222) == 0 || ::access(target.c_str(), W_OK) != 0))
    return std::make_error_code(std::errc::permission_denied);

  AtomicFile file(target);
  if (std::error_code error = file.openError()) return error;
  if (std::error_code error = file.write(content)) return error;
  if (exists)
    if (std::error_code error = file.keepModeAndOwner(st)) return error;
  return file.commit();
}

}  // namespace

bool replaceFileContents(const std::string& path, const std::string& content) {
  std::error_code ignored;
  return replaceFileContents(path, content, ignored);
}

bool replaceFileContents(const std::string& path, const std::string& content, std::error_code& error) {
  error = replace(path, content);
  return !error;
}

}  // namespace ostrel::fs
