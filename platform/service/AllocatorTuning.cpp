#include "platform/service/AllocatorTuning.h"

#include <malloc.h>

namespace ostrel::service {

namespace {

// glibc gives threads up to eight arenas per core. With a thread per
// session, memory freed in one arena is not reused by threads of another,
// and malloc_trim gives back only the free pages inside an arena, not the
// free top of any arena but the main one, so what hundreds of sessions
// freed stayed resident. Two arenas keep allocation from contending
// between the few threads that do real work at once, and keep freed
// memory where the next session and the idle trim find it.
constexpr int kServerArenas = 2;

}  // namespace

void tuneAllocatorForServer() {
  mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  mallopt(M_ARENA_MAX, kServerArenas);
}

void releaseFreedMemory() { malloc_trim(0); }

}  // namespace ostrel::service
