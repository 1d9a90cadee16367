#pragma once
// Building a bundle: a ZIP archive that the server writes as a file and
// hands to clients. A bundle never shows half written: it is written under
// a temporary name beside its place and renamed into place when complete.
// Builds of one archive are serialised within the process by a lock keyed
// by the archive's path; across processes the rename keeps readers safe.

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/zip/ZipArchive.h"

namespace ostrel::methods {

// How often a build is tried, and the pause after each failed attempt.
inline constexpr int kBundleAttempts = 10;
inline constexpr int kBundlePauseMs = 50;

// Holds the build lock of one archive path while it lives.
class BundleLock {
 public:
  explicit BundleLock(const std::string& archive);

 private:
  std::unique_lock<std::mutex> lock_;
};

// The files of one attempt, in archive order; throws (any std::exception)
// when they cannot be listed, which fails the attempt.
using BundleSources = std::function<std::vector<zip::ZipSource>()>;

// Builds `archive` from `sources` in up to kBundleAttempts attempts,
// pausing kBundlePauseMs after each failed one. An attempt lists the
// sources, writes them to a temporary archive in the archive's folder and
// renames it over `archive`. True when an attempt succeeded; a failed
// attempt leaves nothing behind. Call with the archive's BundleLock held.
bool buildBundle(const std::string& archive, const BundleSources& sources);

// The regular files of `folder` (not of its sub-folders) whose names match
// `mask` ('*' and '?', ASCII letters in either case), sorted by name. Names
// an archive cannot carry (not UTF-8) and uploads still in progress are
// left out. Throws when the folder cannot be listed.
std::vector<zip::ZipSource> filesMatching(const std::string& folder, const std::string& mask);

// Every regular file below `folder`, as zip::folderSources gives them,
// without uploads still in progress and names an archive cannot carry.
std::vector<zip::ZipSource> filesBelow(const std::string& folder);

}  // namespace ostrel::methods
