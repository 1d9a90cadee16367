// Fetch speed of the remote-method module against a bare client-library
// fetch of the same rows.
//
// Builds a program folder, fills its LIBRARY table with 100,000 rows
// (VARCHARs, integers, a date and a text blob), then alternates the two
// fetches several times and prints each pair and the median ratio
// (ours / bare). Ours is what a client's request runs in-process: ExecSQL
// on a new session's module, then the packet of DataSetProvider1. Both
// read every column, blobs included.

#include <cstdio>
#include <exception>
#include <vector>

#include "bench/common/LibraryRows.h"
#include "platform/service/AllocatorTuning.h"
#include "server/methods/AccountRegistry.h"
#include "server/methods/ServerGlobals.h"
#include "server/methods/ServerMethodsUnit1.h"

using namespace ostrel::bench;

namespace {

std::size_t ourFetch() {
  ostrel::methods::TServerMethods1 module{ostrel::methods::MainAccount()};
  module.ExecSQL(kSelect);
  return module.fetchProvider("DataSetProvider1").rows.size();
}

}  // namespace

int main() {
  // The server programs run with this allocator setting too.
  ostrel::service::tuneAllocatorForServer();
  try {
    LibraryBench library("fetch");
    ostrel::methods::setAppDir(library.appDir());
    ostrel::methods::InitDataFolders();
    std::printf("rows: %d\n", kRows);
    // One untimed pass of each warms the page cache.
    bareFetch(library.database());
    ourFetch();

    std::vector<double> ratios;
    for (int round = 1; round <= kRounds; ++round) {
      std::size_t ours = 0, bare = 0;
      const double tOurs = seconds([&] { ours = ourFetch(); });
      const double tBare = seconds([&] { bare = bareFetch(library.database()); });
      if (ours != static_cast<std::size_t>(kRows) || bare == 0) {
        std::fprintf(stderr, "fetch returned %zu rows\n", ours);
        return 1;
      }
      ratios.push_back(tOurs / tBare);
      std::printf("round %d: ours %.3f s, bare %.3f s, ratio %.2f\n", round, tOurs, tBare, ratios.back());
    }
    printMedian(ratios, "ours / bare");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_fetch: %s\n", e.what());
    return 1;
  }
  return 0;
}
