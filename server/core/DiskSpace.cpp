/*
 * Keeps the process-wide disk limits and per-account usage in one mutex-guarded State, and decides
 * whether work fits both the account's quota and the file system's reserve. usageOf reuses a walk
 * of the account's folders for five seconds, adding what running SpaceClaims have taken and what
 * kept claims added since the walk. SpaceClaim::take checks and then adds to claimed; the
 * destructor subtracts, moving kept bytes to ended. Usage entries are keyed by the account's
 * outermost folders joined by newlines.
 */
#include "server/core/DiskSpace.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>
#include <vector>

#include "server/core/AccountEngines.h"
#include "server/core/BusyFlag.h"
#include "server/core/LibraryFolders.h"
#include "server/core/ServerGlobals.h"

namespace stdfs = std::filesystem;

namespace ostrel::methods {

namespace {

// How long a measurement of an account's folders stands.
constexpr std::chrono::seconds kMeasurementLife{5};

struct Usage {
  std::uint64_t measured = 0;
  std::chrono::steady_clock::time_point at{};
  bool valid = false;
  std::uint64_t claimed = 0;  // by work that runs
  std::uint64_t ended = 0;    // by work that ended since the measurement
};

struct State {
  std::mutex mutex;
  DiskLimits limits;
  std::map<std::string, Usage> usage;  // by the account's folders
};

State& state() {
  static State s;
  return s;
}

// Rounds up to whole MiB: 1 byte gives 1, 1048576 gives 1, 1048577 gives 2.
std::uint64_t mib(std::uint64_t bytes) { return (bytes + (1u << 20) - 1) >> 20; }

// The folders an account's files lie in, none inside another, each ending
// in "/". Folders on a database host are not measured.
std::vector<std::string> accountFolders(const Folders& f) {
  std::vector<std::string> folders;
  auto add = [&](std::string dir) {
    // Folders not starting with '/', such as relative or host-prefixed ones, are skipped; this is
    // how folders on a database host stay unmeasured.
    if (dir.empty() || dir.front() != '/') return;
    if (dir.back() != '/') dir += '/';
    folders.push_back(std::move(dir));
  };
  add(DataDirRootOf(f.DataDbDir));
  add(LocalDbFolder(f.DbFilesDir));
  add(f.BackupDir);
  add(f.RestoreDir);
  // After sorting, a folder inside a kept one follows it and starts with it ("/a/" then "/a/b/"),
  // so it is dropped and no byte is counted twice. The trailing '/' keeps "/ab/" from matching
  // "/a/".
  std::sort(folders.begin(), folders.end());
  std::vector<std::string> outermost;
  for (const std::string& dir : folders)
    if (outermost.empty() || !dir.starts_with(outermost.back())) outermost.push_back(dir);
  return outermost;
}

std::string usageKeyOf(const Folders& f) {
  std::string key;
  for (const std::string& dir : accountFolders(f)) key += dir + '\n';
  return key;
}

// The server's own databases in the main account's database folder.
bool isServerDatabase(const stdfs::path& file, const std::string& dbFolder) {
  // The parent, with '/' appended, must equal dbFolder exactly, so a match needs dbFolder to end
  // in a single '/'.
  if (file.parent_path().string() + "/" != dbFolder) return false;
  const std::string name = file.filename().string();
  return name == kServLogDbName || name == kUsersDbName || name == kWeblogDbName;
}

std::uint64_t bytesBelow(const std::string& folder, const std::string& dbFolder) {
  std::uint64_t total = 0;
  std::error_code ec;
  stdfs::recursive_directory_iterator it(folder, stdfs::directory_options::skip_permission_denied, ec);
  // An error opening or advancing the walk ends it with the sum so far; folders it may not read
  // are skipped.
  for (; !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code statError;
    // symlink_status does not follow links, so links and anything else that is not a regular file
    // are never counted.
    if (it->symlink_status(statError).type() != stdfs::file_type::regular) continue;
    if (isServerDatabase(it->path(), dbFolder)) continue;
    const std::uintmax_t size = it->file_size(statError);
    if (!statError) total += size;
  }
  return total;
}

// What the account holds: the last measurement (made again when it is
// too old) with what its work has claimed since.
std::uint64_t usageOf(const std::string& key, const Folders& account) {
  State& s = state();
  {
    std::lock_guard lock(s.mutex);
    const Usage& u = s.usage[key];
    // The measurement is under five seconds old: ended holds kept work written since then, and
    // claimed holds work still running.
    if (u.valid && std::chrono::steady_clock::now() - u.at < kMeasurementLife) return u.measured + u.ended + u.claimed;
  }
  // The walk runs without the lock, so other accounts are not held up; two callers may both walk,
  // and the later result stands.
  const std::uint64_t measured = measureAccountUsage(account);
  std::lock_guard lock(s.mutex);
  Usage& u = s.usage[key];
  u.measured = measured;
  u.at = std::chrono::steady_clock::now();
  u.valid = true;
  // The new walk already sees what ended work wrote, so ended starts again from zero.
  u.ended = 0;
  return u.measured + u.claimed;
}

std::uint64_t freeBytesOf(const std::string& folder, bool& known) {
  struct statvfs st {};
  known = ::statvfs(folder.c_str(), &st) == 0;
  // f_bavail counts the blocks free to unprivileged users; multiplied by the fragment size
  // f_frsize, it gives bytes.
  return known ? static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize : 0;
}

}  // namespace

DiskLimits diskLimits() {
  std::lock_guard lock(state().mutex);
  return state().limits;
}

void setDiskLimits(const DiskLimits& limits) {
  std::lock_guard lock(state().mutex);
  state().limits = limits;
}

void resetDiskSpace() {
  std::lock_guard lock(state().mutex);
  state().limits = DiskLimits{};
  state().usage.clear();
}

std::string diskFullText() { return "The server's disk is full; nothing was stored."; }

std::uint64_t measureAccountUsage(const Folders& folders) {
  const std::string dbFolder = LocalDbFolder(folders.DbFilesDir);
  std::uint64_t total = 0;
  for (const std::string& dir : accountFolders(folders)) total += bytesBelow(dir, dbFolder);
  // The sort files of the account's engine count for the account too.
  if (!folders.AccountSubDir.empty()) {
    std::string id = folders.AccountSubDir;
    while (!id.empty() && id.back() == '/') id.pop_back();
    total += AccountEngineTempBytes(folders.AppDir, id);
  }
  return total;
}

std::string spaceProblem(const Folders& account, const std::string& folder, std::uint64_t bytes) {
  const DiskLimits limits = diskLimits();
  if (limits.accountQuotaBytes > 0) {
    // Example: quota 20480 MiB, used 20400 MiB, request 100 MiB: 20500 exceeds 20480, so the
    // refusal is returned.
    const std::uint64_t used = usageOf(usageKeyOf(account), account);
    if (used + bytes > limits.accountQuotaBytes)
      return "The disk quota of this account (" + std::to_string(mib(limits.accountQuotaBytes)) +
             " MiB) does not leave room for " + std::to_string(mib(bytes)) + " MiB more: its files take " +
             std::to_string(mib(used)) + " MiB.";
  }
  bool known = false;
  const std::uint64_t free = freeBytesOf(folder, known);
  // When statvfs fails, the free space is unknown and only the quota decides.
  if (known && free < bytes + limits.reserveBytes)
    return "The server's disk is nearly full: " + std::to_string(free >> 20) + " MiB are free, and " +
           std::to_string(mib(limits.reserveBytes)) + " MiB are kept for the server's own work.";
  return {};
}

std::string writeRefusalFor(const Folders& account) {
  const DiskLimits limits = diskLimits();
  const std::string until = " Its databases take no more changes until room is made.";
  if (limits.accountQuotaBytes > 0) {
    const std::uint64_t used = usageOf(usageKeyOf(account), account);
    if (used >= limits.accountQuotaBytes)
      return "The disk quota of this account (" + std::to_string(mib(limits.accountQuotaBytes)) +
             " MiB) is used up: its files take " + std::to_string(mib(used)) + " MiB." + until;
  }
  const std::string dbFolder = LocalDbFolder(account.DbFilesDir);
  if (dbFolder.empty() || dbFolder.front() != '/') return {};
  bool known = false;
  const std::uint64_t free = freeBytesOf(dbFolder, known);
  // Unlike spaceProblem, no bytes are added: writes stop only once free space is already below the
  // reserve.
  if (known && free < limits.reserveBytes)
    return "The server's disk is nearly full: " + std::to_string(free >> 20) + " MiB are free, and " +
           std::to_string(mib(limits.reserveBytes)) + " MiB are kept for the server's own work." + until;
  return {};
}

SpaceClaim::SpaceClaim(const Folders& account, std::string folder)
    : usageKey_(usageKeyOf(account)), account_(account), folder_(std::move(folder)) {}

SpaceClaim::~SpaceClaim() {
  if (taken_ == 0) return;
  std::lock_guard lock(state().mutex);
  Usage& u = state().usage[usageKey_];
  // std::min keeps claimed from wrapping below zero, for example after resetDiskSpace cleared the
  // entry while the claim lived.
  u.claimed -= std::min(u.claimed, taken_);
  if (kept_) u.ended += taken_;
}

void SpaceClaim::check(std::uint64_t bytes) const {
  if (std::string problem = spaceProblem(account_, folder_, bytes); !problem.empty())
    throw DiskSpaceRefused(problem);
}

void SpaceClaim::take(std::uint64_t bytes) {
  // check runs before this lock is taken, because spaceProblem takes the same mutex through
  // diskLimits and usageOf.
  check(bytes);
  std::lock_guard lock(state().mutex);
  state().usage[usageKey_].claimed += bytes;
  taken_ += bytes;
}

}  // namespace ostrel::methods
