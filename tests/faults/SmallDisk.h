#pragma once
// A small file system of the test's own: a tmpfs mounted over a folder,
// in a mount namespace private to this test program (made when the
// program loads, before any thread), so that no mount outlives it or shows
// outside it. Needs the right to mount (root, or CAP_SYS_ADMIN).

#include <cstdint>
#include <filesystem>
#include <string>

namespace ostrel::test {

// Empty when this program may mount file systems, else why it may not.
std::string whyNoPrivateMounts();

class SmallDisk {
 public:
  // Mounts a tmpfs of `bytes` over `folder` and copies what the folder
  // held onto it. Check mounted() (and error()) afterwards.
  SmallDisk(const std::filesystem::path& folder, std::uint64_t bytes);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  std::uint64_t freeBytes() const;
  // Writes a filler file until no more than `leaveFree` bytes are free.
  void fillUpTo(std::uint64_t leaveFree);

 private:
  std::filesystem::path folder_;
  bool mounted_ = false;
  std::string error_;
};

}  // namespace ostrel::test
