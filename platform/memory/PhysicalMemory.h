#pragma once
// The memory the machine gives this process, for a budget fitted to it.

#include <cstddef>
#include <cstdint>

namespace ostrel::memory {

// The physical memory of the machine, or the memory limit of the process's
// control group (cgroup v2 memory.max, as systemd's MemoryMax= sets it)
// when that is lower. 0 when neither can be read.
std::uint64_t availableMemoryBytes();

// The budget a server takes for its clients when none is configured: half
// of availableMemoryBytes() (the rest is the engine's page caches, the
// sessions' threads and attachments, and the system), at least 256 MB;
// 1 GB when the machine's memory is unknown.
std::size_t defaultClientMemoryBudget();

}  // namespace ostrel::memory
