#pragma once
// A fresh temporary folder, removed with everything in it on destruction.

#include <filesystem>
#include <string>

namespace ostrel::test {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "ostrel-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The folder as text with a trailing '/', the way folder values are kept.
  std::string dir() const { return path_.string() + "/"; }

 private:
  std::filesystem::path path_;
};

// Writes `content` to `file` byte for byte, creating parent folders.
void writeFile(const std::filesystem::path& file, const std::string& content);
// Whole content of `file`; throws when it cannot be read.
std::string readFile(const std::filesystem::path& file);

}  // namespace ostrel::test
