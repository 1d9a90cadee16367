#include "platform/memory/PhysicalMemory.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>

namespace ostrel::memory {

namespace {

constexpr std::uint64_t kFloor = 256u << 20;
constexpr std::uint64_t kUnknownMachine = 1u << 30;

std::uint64_t physicalBytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return 0;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
}

// The limit of the cgroup v2 group this process runs in; 0 for none.
std::uint64_t controlGroupLimit() {
  std::ifstream groups("/proc/self/cgroup");
  std::string line;
  while (std::getline(groups, line)) {
    if (!line.starts_with("0::")) continue;
    std::ifstream max("/sys/fs/cgroup" + line.substr(3) + "/memory.max");
    std::string value;
    if (!(max >> value) || value == "max") return 0;
    try {
      return std::stoull(value);
    } catch (const std::exception&) {
      return 0;
    }
  }
  return 0;
}

}  // namespace

std::uint64_t availableMemoryBytes() {
  const std::uint64_t physical = physicalBytes();
  const std::uint64_t group = controlGroupLimit();
  if (physical == 0) return group;
  return group == 0 ? physical : std::min(physical, group);
}

std::size_t defaultClientMemoryBudget() {
  const std::uint64_t available = availableMemoryBytes();
  if (available == 0) return kUnknownMachine;
  return static_cast<std::size_t>(std::max(available / 2, kFloor));
}

}  // namespace ostrel::memory
