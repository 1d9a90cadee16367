#include "platform/fs/FileSize.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "platform/fs/FileNames.h"
#include "platform/text/AsciiText.h"

namespace ostrel::fs {

namespace {

std::int64_t sizeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return S_ISDIR(st.st_mode) ? 0 : static_cast<std::int64_t>(st.st_size);
}

std::vector<std::string> entriesOf(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

bool matchesWildcard(const std::string& name, const std::string& pattern) {
  // Greedy matching with one remembered '*' position: linear in practice.
  std::size_t n = 0, p = 0;
  std::size_t starP = std::string::npos, starN = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++n;
      ++p;
    } else if (p < pattern.size() && pattern[p] == '*') {
      starP = p++;
      starN = n;
    } else if (starP != std::string::npos) {
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool matchesWildcardIgnoringCase(const std::string& name, const std::string& pattern) {
  auto lower = [](std::string text) {
    for (char& c : text) c = text::toLowerAscii(c);
    return text;
  };
  return matchesWildcard(lower(name), lower(pattern));
}

std::int64_t fileSizeByName(const std::string& path) {
  const std::string pattern = extractFileName(path);
  if (pattern.empty()) return -1;
  if (pattern.find_first_of("*?") == std::string::npos) return sizeOf(path);

  const std::string folder = extractFilePath(path);
  for (const std::string& name : entriesOf(folder)) {
    if (!matchesWildcard(name, pattern)) continue;
    const std::int64_t size = sizeOf(folder + name);
    if (size >= 0) return size;
  }
  return -1;
}

}  // namespace ostrel::fs
