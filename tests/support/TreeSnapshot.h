#pragma once
// What a folder tree holds at one moment, to tell afterwards what a test's
// actions added, removed or changed in it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace ostrel::test {

struct EntryState {
  std::filesystem::file_type type{};
  std::uintmax_t size = 0;
  std::int64_t mtimeNs = 0;
  std::size_t hash = 0;
  std::string linkTarget;
  bool operator==(const EntryState&) const = default;
};
using Snapshot = std::map<std::string, EntryState>;

// Every entry below `root` (links not followed) by its path relative to
// `root`, leaving out paths for which `skip` holds. Without `withTimes`
// only what an entry holds counts, not when it was last written. A
// database file (".fdb") counts by its presence only: it changes inside
// whenever it is used, so tests compare its rows instead.
Snapshot snapshotTree(const std::filesystem::path& root, const std::function<bool(const std::string&)>& skip,
                      bool withTimes);

// The differences between two snapshots, one line each ("added x",
// "removed x", "changed x"); empty when equal.
std::vector<std::string> snapshotChanges(const Snapshot& before, const Snapshot& after);

}  // namespace ostrel::test
