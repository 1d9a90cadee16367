#include "platform/service/AllocatorTuning.h"

#include <malloc.h>

namespace ostrel::service {

void tuneAllocatorForServer() {
  mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
}

void releaseFreedMemory() { malloc_trim(0); }

}  // namespace ostrel::service
