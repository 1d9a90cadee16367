#include "hosts/service/ExecutablePath.h"

#include <filesystem>
#include <system_error>

namespace ostrel::servicehost {

std::string executablePath() {
  std::error_code error;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string() : path.string();
}

std::string executableFolder() {
  std::string path = executablePath();
  if (path.empty()) return {};
  return std::filesystem::path(path).parent_path().string() + "/";
}

}  // namespace ostrel::servicehost
