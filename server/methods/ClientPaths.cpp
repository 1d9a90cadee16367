/*
 * Turns names sent by clients into paths that must lie inside a given folder. clientLastComponent
 * keeps only the final component, and clientRelativeName keeps a relative path that has no ".."
 * component. resolveInsideFolder then resolves links with realpath and checks that an existing
 * entry lies strictly below the folder, or that a new entry's parent is the folder or lies below
 * it. lastComponentIn and relativeNameIn chain the two steps.
 */
#include "server/methods/ClientPaths.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "platform/fs/FileNames.h"
#include "platform/text/Utf8.h"

namespace ostrel::methods {

namespace {

bool acceptableText(const std::string& name) {
  return name.find('\0') == std::string::npos && text::isValidUtf8(name);
}

std::optional<std::string> realPath(const std::string& path) {
  char resolved[PATH_MAX];
  // realpath fails unless the entry exists, and it follows every link on the way.
  if (::realpath(path.c_str(), resolved) == nullptr) return std::nullopt;
  return std::string(resolved);
}

// Whether `path` lies strictly below `folder` (both resolved, no trailing '/').
bool below(const std::string& path, const std::string& folder) {
  // With the root as folder, every absolute path except "/" itself counts.
  if (folder == "/") return path.size() > 1 && path.front() == '/';
  // The '/' check keeps "/data2" from counting as below "/data"; the folder itself is not below
  // itself.
  return path.size() > folder.size() + 1 && path.compare(0, folder.size(), folder) == 0 &&
         path[folder.size()] == '/';
}

}  // namespace

std::optional<std::string> clientLastComponent(const std::string& name) {
  if (!acceptableText(name)) return std::nullopt;
  std::string last = fs::extractClientFileName(name);
  // "." or ".." as the last component would name the folder or its parent, not a file in it.
  if (last.empty() || last == "." || last == "..") return std::nullopt;
  return last;
}

std::optional<std::string> clientRelativeName(const std::string& name) {
  if (name.empty() || !acceptableText(name)) return std::nullopt;
  std::string relative = name;
  for (char& c : relative) {
    // Backslashes become '/' first, so "a\..\b" is caught by the ".." check as well.
    if (c == '\\') c = '/';
  }
  if (relative.front() == '/') return std::nullopt;
  std::size_t start = 0;
  while (start <= relative.size()) {
    std::size_t end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    // Only a whole component equal to ".." is refused: "x/../y" fails, "x/..y" passes.
    if (relative.compare(start, end - start, "..") == 0 && end - start == 2) return std::nullopt;
    start = end + 1;
  }
  return relative;
}

std::optional<std::string> resolveInsideFolder(const std::string& folder, const std::string& relative) {
  const auto realFolder = realPath(folder);
  if (!realFolder) return std::nullopt;
  const std::string candidate = (*realFolder == "/" ? std::string() : *realFolder) + "/" + relative;

  struct stat entry {};
  // lstat sees a link that leads nowhere as existing, so it takes this branch and is refused, not
  // created as a new entry.
  if (::lstat(candidate.c_str(), &entry) == 0) {
    const auto real = realPath(candidate);  // fails for a link that leads nowhere
    if (!real || !below(*real, *realFolder)) return std::nullopt;
    return real;
  }
  // Any error other than ENOENT, such as a denied search, refuses the name.
  if (errno != ENOENT) return std::nullopt;

  // A new entry: its folder must exist and lie inside.
  const auto slash = candidate.find_last_of('/');
  const std::string base = candidate.substr(slash + 1);
  if (base.empty() || base == "." || base == "..") return std::nullopt;
  // A slash at position 0 means the parent is the root. Unlike an existing entry, a new one may
  // sit directly in the folder.
  const auto parent = realPath(candidate.substr(0, slash == 0 ? 1 : slash));
  if (!parent || (*parent != *realFolder && !below(*parent, *realFolder))) return std::nullopt;
  // The resolved parent is joined with the base name, so links in the client's path do not reach
  // the result.
  return (*parent == "/" ? std::string() : *parent) + "/" + base;
}

std::optional<std::string> lastComponentIn(const std::string& folder, const std::string& name) {
  const auto last = clientLastComponent(name);
  if (!last) return std::nullopt;
  return resolveInsideFolder(folder, *last);
}

std::optional<std::string> relativeNameIn(const std::string& folder, const std::string& name) {
  const auto relative = clientRelativeName(name);
  if (!relative) return std::nullopt;
  return resolveInsideFolder(folder, *relative);
}

bool isRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace ostrel::methods
