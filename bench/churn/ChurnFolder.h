#pragma once
// The program folder the churn's server runs in: a complete folder built by
// the real builder in a work folder of its own (removed on destruction),
// with a Firebird root beside it that this process and the server share
// (the server inherits FIREBIRD), LIBRARY filled with rows to fetch, two
// files in the data folder to download, and options on a free port.

#include <cstdint>
#include <filesystem>
#include <string>

#include "tools/setup/ProgramFolderBuilder.h"

namespace ostrel::bench {

// The names of the two download files in the data folder.
inline constexpr const char* kSmallFile = "churn-small.txt";  // downloaded whole
inline constexpr const char* kLargeFile = "churn-large.txt";  // dropped part way

class ChurnFolder {
 public:
  // Builds it; `rows` rows in LIBRARY; the large file has `largeBytes`.
  ChurnFolder(int rows, std::uint64_t largeBytes);
  ~ChurnFolder();
  ChurnFolder(const ChurnFolder&) = delete;
  ChurnFolder& operator=(const ChurnFolder&) = delete;

  const std::filesystem::path& work() const { return work_; }
  // The program folder with a trailing "/".
  std::string appDir() const { return built_.paths.dir(); }
  const setup::ProgramFolderPaths& paths() const { return built_.paths; }
  const setup::ProgramLogins& logins() const { return built_.logins; }
  std::uint64_t smallBytes() const { return smallBytes_; }
  std::uint64_t largeBytes() const { return largeBytes_; }

 private:
  std::filesystem::path work_;
  setup::BuildResult built_;
  std::uint64_t smallBytes_ = 0;
  std::uint64_t largeBytes_ = 0;
};

}  // namespace ostrel::bench
