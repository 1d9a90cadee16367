#include "platform/fs/ComputerName.h"

#include <unistd.h>

#include <array>

namespace ostrel::fs {

std::string computerName() {
  std::array<char, 256> buffer{};
  if (::gethostname(buffer.data(), buffer.size() - 1) != 0) return {};
  std::string name(buffer.data());
  if (name.size() > 15) name.resize(15);
  return name;
}

}  // namespace ostrel::fs
