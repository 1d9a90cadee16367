#include "tests/support/TreeSnapshot.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <mutex>

#include "tests/support/TempDir.h"

namespace fs = std::filesystem;

namespace ostrel::test {

namespace {

// The hash of a file's content, read again only when the file may have
// changed: a write moves its change time (which no process can set back),
// a replacement gives it another inode.
std::size_t contentHash(const fs::path& file, const struct stat& st) {
  struct Known {
    dev_t device;
    ino_t inode;
    off_t size;
    std::int64_t changedNs;
    std::size_t hash;
  };
  static std::mutex mutex;
  static std::map<std::string, Known> known;
  const std::int64_t changedNs = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  {
    std::lock_guard lock(mutex);
    const auto it = known.find(file.string());
    if (it != known.end() && it->second.device == st.st_dev && it->second.inode == st.st_ino &&
        it->second.size == st.st_size && it->second.changedNs == changedNs)
      return it->second.hash;
  }
  const std::size_t hash = std::hash<std::string>{}(readFile(file));
  std::lock_guard lock(mutex);
  known[file.string()] = Known{st.st_dev, st.st_ino, st.st_size, changedNs, hash};
  return hash;
}

bool isDatabase(const std::string& path) { return path.size() > 4 && path.ends_with(".fdb"); }

}  // namespace

Snapshot snapshotTree(const fs::path& root, const std::function<bool(const std::string&)>& skip, bool withTimes) {
  Snapshot snapshot;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string relative = it->path().lexically_relative(root).string();
    if (skip(relative)) {
      if (it->is_directory() && !it->is_symlink()) it.disable_recursion_pending();
      continue;
    }
    struct stat st {};
    EntryState state;
    state.type = it->symlink_status().type();
    if (::lstat(it->path().c_str(), &st) == 0 && !isDatabase(relative)) {
      state.size = state.type == fs::file_type::directory ? 0 : static_cast<std::uintmax_t>(st.st_size);
      if (withTimes) state.mtimeNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
      if (state.type == fs::file_type::regular) state.hash = contentHash(it->path(), st);
      if (state.type == fs::file_type::symlink) state.linkTarget = fs::read_symlink(it->path()).string();
    }
    snapshot[relative] = state;
  }
  EXPECT_FALSE(ec) << root << ": " << ec.message();
  return snapshot;
}

std::vector<std::string> snapshotChanges(const Snapshot& before, const Snapshot& after) {
  std::vector<std::string> changes;
  for (const auto& [path, state] : before) {
    const auto now = after.find(path);
    if (now == after.end()) changes.push_back("removed " + path);
    else if (!(now->second == state)) changes.push_back("changed " + path);
  }
  for (const auto& [path, state] : after)
    if (!before.contains(path)) changes.push_back("added " + path);
  return changes;
}

}  // namespace ostrel::test
