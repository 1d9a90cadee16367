/*
 * Mounts a size-limited tmpfs over an existing folder, inside a mount namespace taken once at
 * load, and keeps the folder's contents. The constructor moves the folder aside, mounts over a
 * fresh empty one and copies the old contents in. On any failure error_ is set and mounted_ stays
 * false. fillUpTo() then writes filler against freeBytes() to leave a chosen amount of space, and
 * the destructor detaches the mount.
 */
#include "tests/faults/SmallDisk.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

namespace stdfs = std::filesystem;

namespace ostrel::test {

namespace {

// Taken when the program loads, while it has a single thread: unshare
// refuses a new mount namespace to a process whose threads share it.
const std::string kNoPrivateMounts = [] {
  // Failures become text instead of throwing, so the program still loads and each SmallDisk
  // reports why.
  if (::unshare(CLONE_NEWNS) != 0) return std::string("no mount namespace of its own: ") + std::strerror(errno);
  // Recursive private propagation keeps mounts made here out of the parent namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("mounts cannot be made private: ") + std::strerror(errno);
  return std::string();
}();

}  // namespace

std::string whyNoPrivateMounts() { return kNoPrivateMounts; }

SmallDisk::SmallDisk(const stdfs::path& folder, std::uint64_t bytes) : folder_(folder) {
  if (!kNoPrivateMounts.empty()) {
    error_ = kNoPrivateMounts;
    return;
  }
  const stdfs::path aside = folder.string() + ".before-mount";
  stdfs::rename(folder, aside);
  stdfs::create_directory(folder);
  const std::string options = "size=" + std::to_string(bytes);
  if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    error_ = std::string("tmpfs cannot be mounted: ") + std::strerror(errno);
    // Puts the original folder back as it was before returning.
    stdfs::remove(folder);
    stdfs::rename(aside, folder);
    return;
  }
  mounted_ = true;
  stdfs::copy(aside, folder, stdfs::copy_options::recursive);
  stdfs::remove_all(aside);
}

SmallDisk::~SmallDisk() {
  // MNT_DETACH unmounts even while files inside are still open.
  if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
}

std::uint64_t SmallDisk::freeBytes() const {
  struct statvfs st {};
  if (::statvfs(folder_.c_str(), &st) != 0) return 0;
  // A failing statvfs reads as 0, which also ends fillUpTo's loop.
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

void SmallDisk::fillUpTo(std::uint64_t leaveFree) {
  const int fd = ::open((folder_ / "filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::vector<char> block(4096, 'f');
  // Stops once free space is at most one 4096-byte block above leaveFree.
  while (freeBytes() > leaveFree + block.size()) {
    if (::write(fd, block.data(), block.size()) <= 0) break;
  }
  ::close(fd);
}

}  // namespace ostrel::test
