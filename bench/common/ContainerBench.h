#pragma once
// What the benchmarks of the real server container share: a library's
// program folder prepared for it (the main library's folders, a known admin
// login, options on a free port), the container's settings, and the client
// options that log in as that admin with every filter.

#include <cstdint>
#include <memory>

#include "bench/common/LibraryRows.h"
#include "platform/rpc/Client.h"
#include "server/container/ServerContainerUnit1.h"

namespace ostrel::bench {

// Derives the main library's folders from `library`'s program folder, sets
// the admin login to "bench"/"bench-pass" and writes ostrel.ini with Port=0.
void prepareContainerLibrary(const LibraryBench& library);

// The container on 127.0.0.1; housekeeping only when the bench ticks it.
// Throws with the start-up error when it did not start.
std::unique_ptr<container::TLibServer> startBenchContainer();

// Logs in as the admin program "Lbench" with every filter.
rpc::ClientOptions benchClientOptions(std::uint16_t port);

}  // namespace ostrel::bench
