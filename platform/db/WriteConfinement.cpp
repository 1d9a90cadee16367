#include "platform/db/WriteConfinement.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace ostrel::db {

namespace {

// Rights added after the first Landlock version, spelled out for older
// kernel headers.
constexpr std::uint64_t kRefer = 1ULL << 13;     // version 2
constexpr std::uint64_t kTruncate = 1ULL << 14;  // version 3

constexpr std::uint64_t kFileWrites = LANDLOCK_ACCESS_FS_WRITE_FILE | kTruncate;
constexpr std::uint64_t kFolderWrites =
    LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE |
    LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
    LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK |
    LANDLOCK_ACCESS_FS_MAKE_SYM | kRefer | kTruncate;

// The write rights the running kernel knows, by its Landlock version.
std::uint64_t knownRights(int version) {
  std::uint64_t rights = kFolderWrites;
  if (version < 2) rights &= ~kRefer;
  if (version < 3) rights &= ~kTruncate;
  return rights;
}

bool addRule(int ruleset, const std::filesystem::path& path, std::uint64_t rights, std::string& problem) {
  const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) {
    problem = "cannot open " + path.string() + ": " + std::strerror(errno);
    return false;
  }
  landlock_path_beneath_attr rule{};
  rule.allowed_access = rights;
  rule.parent_fd = fd;
  const long done = ::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0);
  const int error = errno;
  ::close(fd);
  if (done != 0) {
    problem = "cannot add a rule for " + path.string() + ": " + std::strerror(error);
    return false;
  }
  return true;
}

}  // namespace

WriteConfinement::WriteConfinement(const std::vector<std::filesystem::path>& folders,
                                   const std::vector<std::filesystem::path>& files) {
  const long version = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  if (version < 1) {
    problem_ = "the kernel has no Landlock";
    return;
  }
  const std::uint64_t rights = knownRights(static_cast<int>(version));
  landlock_ruleset_attr attributes{};
  attributes.handled_access_fs = rights;
  const long ruleset = ::syscall(SYS_landlock_create_ruleset, &attributes, sizeof attributes, 0);
  if (ruleset < 0) {
    problem_ = std::string("cannot create a Landlock ruleset: ") + std::strerror(errno);
    return;
  }
  ruleset_ = static_cast<int>(ruleset);
  std::string problem;
  bool ok = true;
  for (const auto& folder : folders) ok = ok && addRule(ruleset_, folder, rights, problem);
  for (const auto& file : files) ok = ok && addRule(ruleset_, file, rights & kFileWrites, problem);
  if (!ok) {
    ::close(ruleset_);
    throw std::runtime_error(problem);
  }
}

WriteConfinement::~WriteConfinement() {
  if (ruleset_ >= 0) ::close(ruleset_);
}

bool WriteConfinement::applyInChild() const noexcept {
  if (ruleset_ < 0) return true;
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  return ::syscall(SYS_landlock_restrict_self, ruleset_, 0) == 0;
}

}  // namespace ostrel::db
