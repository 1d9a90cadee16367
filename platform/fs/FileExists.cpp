#include "platform/fs/FileExists.h"

#include <sys/stat.h>

namespace ostrel::fs {

bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace ostrel::fs
