// A 100,000-row provider fetch over TCP against a bare client-library
// fetch of the same rows.
//
// A client connects, calls ExecSQL and fetches DataSetProvider1, as a
// client program does: first without transport filters, from the bare
// transport with the remote methods (the real server always filters), then
// from the real server container (login check, session log, PC1, RSA and
// ZLibCompression). Each runs several rounds beside a bare fetch, in
// alternating order; printed are each round, each side's median wall and
// CPU time with their spread, and the ratios. The server runs in a child
// process (this program started again with --serve) with the allocator it
// ships with; the client and the bare fetch run in this one with glibc's
// defaults, as a user's program has them. The TCP side's CPU time is both
// ends'.
//
// The table's rows: the wall time of each against the bare fetch (goal:
// at most 1.5x), and for the real server the CPU time too, which counts
// the work of both ends and their threads that wall time hides.
//
//   bench_tcp_fetch [rounds=5]

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "bench/common/ContainerBench.h"
#include "bench/common/LibraryRows.h"
#include "bench/common/Rounds.h"
#include "bench/common/TableRow.h"
#include "bench/common/MethodServerChild.h"
#include "platform/rpc/Client.h"
#include "server/core/Secrets.h"

using namespace ostrel;
using namespace ostrel::bench;

namespace {

// Bytes the last client fetch received on the wire.
std::uint64_t lastWireBytes = 0;

std::size_t clientFetch(const rpc::ClientOptions& options) {
  rpc::Client client;
  client.connect(options);
  client.call("ExecSQL", {rpc::Arg::text(kSelect)});
  const std::uint64_t before = client.bytesReceived();
  const std::size_t rows = client.fetchProvider("DataSetProvider1").rows.size();
  lastWireBytes = client.bytesReceived() - before;
  client.close();
  return rows;
}

// Runs the comparison with clients of `options`; adds its rows (the CPU
// row when `cpuRow`) to `rows`.
void run(const LibraryBench& library, const char* label, const rpc::ClientOptions& options, pid_t server,
         int rounds, bool cpuRow, std::vector<TableRow>& rows) {
  clientFetch(options);  // warms the page cache
  std::printf("%s:\n", label);
  std::vector<double> wire;
  const auto [tcp, bare] = alternate(
      rounds, "tcp",
      [&] {
        std::size_t n = 0;
        const Sample s = measure([&] { n = clientFetch(options); }, server);
        if (n != static_cast<std::size_t>(kRows)) throw std::runtime_error("fetch returned too few rows");
        wire.push_back(static_cast<double>(lastWireBytes) / 1e6);
        return s;
      },
      "bare", [&] { return measure([&] { bareFetch(library.database()); }); });
  printSide(tcp, kRows, "rows/s");
  printSide(bare, kRows, "rows/s");
  printRatio(tcp, bare);
  const Spread w = spreadOf(wire);
  std::printf("  on the wire: %.2f MB (%.2f..%.2f)\n", w.median, w.low, w.high);
  const std::string figure = std::string("100,000-row fetch over TCP, ") + label;
  rows.push_back(pairedTimeRow("tcp_fetch", figure + ", wall", tcp, bare, 1.5));
  if (cpuRow) rows.push_back(pairedCpuRow("tcp_fetch", figure + ", CPU of both ends", tcp, bare, 1.5));
}

}  // namespace

int main(int argc, char** argv) {
  if (isMethodServerChild(argc, argv)) return serveMethodsInChild(argc, argv);
  const int rounds = argc > 1 ? std::stoi(argv[1]) : kDefaultRounds;
  try {
    LibraryBench library("tcp-fetch");
    prepareContainerLibrary(library);
    std::printf("rows: %d, rounds: %d\n", kRows, rounds);
    bareFetch(library.database());
    std::vector<TableRow> rows;
    {
      const MethodServerChild bare(library.appDir(), false, methods::TransportKey());
      rpc::ClientOptions o;
      o.port = bare.port();
      o.user = "Lbench";
      o.filterIds = {};
      run(library, "no filters (bare transport, not shipped)", o, bare.pid(), rounds, false, rows);
    }
    {
      const MethodServerChild container = MethodServerChild::container(library.appDir());
      run(library, "real server, PC1+RSA+ZLib", benchClientOptions(container.port()), container.pid(), rounds, true,
          rows);
    }
    for (const TableRow& row : rows) printTableRow(row);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_tcp_fetch: %s\n", e.what());
    return 1;
  }
  return 0;
}
