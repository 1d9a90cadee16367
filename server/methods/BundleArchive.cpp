#include "server/methods/BundleArchive.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "platform/fs/AtomicFile.h"
#include "platform/fs/FileSize.h"
#include "platform/text/AsciiText.h"
#include "platform/text/Utf8.h"
#include "server/methods/NamedLocks.h"
#include "server/methods/UploadStore.h"

namespace stdfs = std::filesystem;

namespace ostrel::methods {

namespace {

// One lock per archive for the life of the process; there are only a few
// bundles per library.
NamedLocks& bundleLocks() {
  static NamedLocks locks;
  return locks;
}

std::atomic<unsigned> nextTempNumber{0};

std::string lowerAscii(std::string s) {
  for (char& c : s) c = text::toLowerAscii(c);
  return s;
}

bool storable(const std::string& fileName) {
  return text::isValidUtf8(fileName) && !isUploadTempName(fileName);
}

// A build's temporary archive: hidden in the archive's folder under a name
// that folder walks and downloads skip, with the building process's id.
std::string tempPrefix(const stdfs::path& archive, pid_t pid) {
  return (archive.parent_path() / kBundleTempPrefix).string() + std::to_string(pid) + "-" +
         archive.filename().string() + "-";
}

// Removes the temporary archives of `archive` that processes no longer
// running (a killed server) left behind.
void removeLeftTempArchives(const stdfs::path& archive) {
  const std::string ours = std::string(kBundleTempPrefix);
  const std::string suffixPart = "-" + archive.filename().string() + "-";
  std::error_code ec;
  for (stdfs::directory_iterator it(archive.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.compare(0, ours.size(), ours) != 0) continue;
    const std::size_t dash = name.find(suffixPart, ours.size());
    if (dash == std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::strtol(name.c_str() + ours.size(), nullptr, 10));
    if (pid == ::getpid()) continue;  // this process's builds remove their own
    if (pid > 0 && !(::kill(pid, 0) != 0 && errno == ESRCH)) continue;  // still building
    std::error_code removeError;
    stdfs::remove(it->path(), removeError);
  }
}

void tryOnce(const std::string& archive, const BundleSources& sources) {
  const std::vector<zip::ZipSource> files = sources();
  removeLeftTempArchives(archive);
  const std::string temp = tempPrefix(archive, ::getpid()) + std::to_string(nextTempNumber++);
  const std::error_code ec =
      fs::writeThenRename(temp, archive, [&](const std::string& path) { zip::writeZip(path, files); });
  if (ec) throw std::runtime_error("Cannot put the archive in place: " + ec.message());
}

}  // namespace

BundleLock::BundleLock(const std::string& archive)
    : lock_(bundleLocks().lockFor(lockNameOfPath(archive))) {}

bool buildBundle(const std::string& archive, const BundleSources& sources) {
  for (int attempt = 1; attempt <= kBundleAttempts; ++attempt) {
    try {
      tryOnce(archive, sources);
      return true;
    } catch (const std::exception&) {
      // Retried after the pause: a file being replaced or a full disk may
      // be gone by then.
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kBundlePauseMs));
  }
  return false;
}

std::vector<zip::ZipSource> filesMatching(const std::string& folder, const std::string& mask) {
  const std::string lowerMask = lowerAscii(mask);
  std::vector<zip::ZipSource> files;
  std::error_code ec;
  for (stdfs::directory_iterator it(folder, ec), end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!storable(name) || !fs::matchesWildcard(lowerAscii(name), lowerMask)) continue;
    std::error_code typeError;
    if (it->is_regular_file(typeError)) files.push_back({it->path(), name});
  }
  if (ec) throw std::runtime_error("Cannot list " + folder + ": " + ec.message());
  std::sort(files.begin(), files.end(),
            [](const zip::ZipSource& a, const zip::ZipSource& b) { return a.name < b.name; });
  return files;
}

std::vector<zip::ZipSource> filesBelow(const std::string& folder) {
  std::vector<zip::ZipSource> files = zip::folderSources(folder);
  std::erase_if(files, [](const zip::ZipSource& f) {
    return !text::isValidUtf8(f.name) || isUploadTempName(f.file.filename().string());
  });
  return files;
}

}  // namespace ostrel::methods
