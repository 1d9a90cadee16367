/*
 * Keeps the record of files this server made. record stamps a file's identity with lstat and
 * rewrites the whole record under a process lock. made reads the record without the lock and
 * compares both path and identity against the file as it is now. load parses each line into an
 * Entry. identityOf gives both the stored stamp and the current value it is compared with, so a
 * replaced, resized, touched or linked file no longer matches.
 */
#include "server/core/MadeFiles.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "platform/fs/FileReplace.h"
#include "platform/fs/ProcessLock.h"

namespace ostrel::methods {

namespace {

struct Entry {
  std::string path;
  std::string identity;  // device, inode, size and mtime, tab-separated
  std::string note;
};

// The identity of a regular file at `path`; empty for anything else.
std::string identityOf(const std::string& path) {
  struct stat st {};
  // lstat is used rather than stat, so a symbolic link at `path` gives no identity instead of its
  // target's.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  std::ostringstream out;
  // The modification time is folded into one nanosecond count: 5 s and 7 ns give 5000000007. This
  // keeps the identity at exactly four tab-separated fields, as load expects.
  out << st.st_dev << '\t' << st.st_ino << '\t' << st.st_size << '\t'
      << (static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec);
  return out.str();
}

// A tab or line break in a path or note would shift the fields or split the line, so record
// refuses such text.
bool fitsALine(const std::string& text) { return text.find_first_of("\t\r\n") == std::string::npos; }

std::vector<Entry> load(const std::string& file) {
  std::vector<Entry> entries;
  std::ifstream in(file, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    // path, four identity fields, note
    std::vector<std::string> fields;
    std::string::size_type start = 0, tab;
    // At most five tabs are split on, so the sixth field keeps the rest of the line. A line with
    // fewer than five tabs gives fewer than six fields and is skipped by the check below.
    while ((tab = line.find('\t', start)) != std::string::npos && fields.size() < 5) {
      fields.push_back(line.substr(start, tab - start));
      start = tab + 1;
    }
    fields.push_back(line.substr(start));
    if (fields.size() != 6) continue;
    // The four identity fields are joined back with tabs so they compare directly with
    // identityOf's text.
    entries.push_back({fields[0], fields[1] + '\t' + fields[2] + '\t' + fields[3] + '\t' + fields[4], fields[5]});
  }
  return entries;
}

}  // namespace

MadeFiles::MadeFiles(const std::string& appDir) : path_(appDir + "ostrel_made.txt"), lockPath_(appDir + "ostrel_made.lock") {}

void MadeFiles::record(const std::string& path, const std::string& note) {
  const std::string identity = identityOf(path);
  if (identity.empty() || !fitsALine(path) || !fitsALine(note))
    throw std::runtime_error("Cannot record " + path + " as made by this server.");
  // The lock covers the read, the filtering and the rewrite. Without it, two processes recording
  // at once could each drop the other's new line.
  const fs::ProcessLock held(lockPath_, fs::ProcessLock::Wait::UntilFree);
  std::string text;
  for (const Entry& e : load(path_))
    if (e.path != path && identityOf(e.path) == e.identity) text += e.path + '\t' + e.identity + '\t' + e.note + '\n';
  text += path + '\t' + identity + '\t' + note + '\n';
  if (!fs::replaceFileContents(path_, text)) throw std::runtime_error("Cannot write " + path_ + ".");
}

bool MadeFiles::made(const std::string& path, std::string* note) const {
  const std::string identity = identityOf(path);
  if (identity.empty()) return false;
  for (const Entry& e : load(path_)) {
    // Path and identity must both match, so a different file placed at the same path after
    // recording reads as not made.
    if (e.path != path || e.identity != identity) continue;
    if (note) *note = e.note;
    return true;
  }
  return false;
}

}  // namespace ostrel::methods
