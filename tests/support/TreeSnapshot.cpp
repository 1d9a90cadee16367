#include "tests/support/TreeSnapshot.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/TempDir.h"

namespace fs = std::filesystem;

namespace ostrel::test {

namespace {

std::size_t contentHash(const fs::path& file) { return std::hash<std::string>{}(readFile(file)); }

bool isDatabase(const std::string& path) { return path.size() > 4 && path.ends_with(".fdb"); }

}  // namespace

Snapshot snapshotTree(const fs::path& root, const std::function<bool(const std::string&)>& skip, bool withTimes) {
  Snapshot snapshot;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string relative = fs::relative(it->path(), root).string();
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
      if (state.type == fs::file_type::regular) state.hash = contentHash(it->path());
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
