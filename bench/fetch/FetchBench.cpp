// Fetch speed of the remote-method module against a bare client-library
// fetch of the same rows.
//
// Builds a program folder, fills its LIBRARY table with 100,000 rows
// (VARCHARs, integers, a date and a text blob), then runs the two fetches
// for several rounds in alternating order and prints each round, each
// side's median wall and CPU time with their spread, and the ratios
// (ours / bare).
//
//   bench_fetch [rounds=5]
//
// Ours is what a client's request runs in-process: ExecSQL
// on a new session's module, then the packet of DataSetProvider1. Both
// read every column, blobs included.

#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>

#include "bench/common/LibraryRows.h"
#include "bench/common/Rounds.h"
#include "bench/common/TableRow.h"
#include "platform/service/AllocatorTuning.h"
#include "server/core/AccountRegistry.h"
#include "server/core/ServerGlobals.h"
#include "server/methods/ServerMethodsUnit1.h"

using namespace ostrel::bench;

namespace {

std::size_t ourFetch() {
  ostrel::methods::TServerMethods1 module{ostrel::methods::MainAccount()};
  module.ExecSQL(kSelect);
  return module.fetchProvider("DataSetProvider1").rows.size();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::stoi(argv[1]) : kDefaultRounds;
  // The server programs run with this allocator setting too.
  ostrel::service::tuneAllocatorForServer();
  try {
    LibraryBench library("fetch");
    ostrel::methods::setAppDir(library.appDir());
    ostrel::methods::InitDataFolders();
    std::printf("rows: %d, rounds: %d; both fetches in this process\n", kRows, rounds);
    // One untimed pass of each warms the page cache.
    bareFetch(library.database());
    ourFetch();

    const auto [ours, bare] = alternate(
        rounds, "ours",
        [] {
          std::size_t rows = 0;
          const Sample s = measure([&] { rows = ourFetch(); });
          if (rows != static_cast<std::size_t>(kRows)) throw std::runtime_error("fetch returned too few rows");
          return s;
        },
        "bare", [&] { return measure([&] { bareFetch(library.database()); }); });
    printSide(ours, kRows, "rows/s");
    printSide(bare, kRows, "rows/s");
    printRatio(ours, bare);
    printTableRow(pairedTimeRow("fetch", "100,000-row fetch in-process, wall", ours, bare, 1.3));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_fetch: %s\n", e.what());
    return 1;
  }
  return 0;
}
