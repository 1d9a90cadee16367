#pragma once
// Allocator settings of a long-running server process.

namespace ostrel::service {

// A server builds and frees large result sets over and over. By default
// glibc hands freed memory at the top of the heap back to the system and
// serves blocks of 128 KB and more with fresh mappings, so every large
// fetch faults its pages in anew. This keeps up to 256 MB of freed heap
// for reuse and maps only blocks of 32 MB and more separately, and it
// caps the arenas at two, so that freed memory is shared between the
// session threads and can be given back when idle. Call once, early in
// main, before other threads start.
void tuneAllocatorForServer();

// Gives the freed memory that the allocator keeps for reuse back to the
// system, from every thread's arena. For moments when the server is idle.
void releaseFreedMemory();

}  // namespace ostrel::service
