// A 100,000-row provider fetch over TCP against a bare client-library
// fetch of the same rows.
//
// A real server (the remote-method module behind the transport, on
// loopback) serves a client that connects, calls ExecSQL and fetches
// DataSetProvider1, as a client program does; first without transport
// filters, then through PC1, RSA and ZLibCompression. Each runs several
// rounds beside a bare fetch, in alternating order; printed are each
// round, each side's median wall and CPU time with their spread, and the
// ratios. Server and client share this process, so the TCP side's CPU time
// is both ends'.
//
//   bench_tcp_fetch [rounds=5]

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "bench/common/LibraryRows.h"
#include "bench/common/Rounds.h"
#include "bench/common/TableRow.h"
#include "platform/service/AllocatorTuning.h"
#include "platform/rpc/Client.h"
#include "platform/rpc/Server.h"
#include "server/core/AccountRegistry.h"
#include "server/methods/RemoteMethods.h"
#include "server/core/ServerGlobals.h"
#include "server/methods/ServerMethodsUnit1.h"

using namespace ostrel;
using namespace ostrel::bench;

namespace {

const char kKey[] = "bench-key-012345";

std::unique_ptr<rpc::Server> startServer(const std::vector<std::string>& filters) {
  rpc::ServerConfig config;
  config.address = "127.0.0.1";
  config.port = 0;
  config.filterIds = filters;
  config.filterSettings.pc1Key = kKey;
  rpc::MethodRegistry methods;
  methods::RegisterServerMethods(methods);
  auto server = std::make_unique<rpc::Server>(
      config, std::move(methods),
      [](rpc::Session&) { return std::make_unique<methods::TServerMethods1>(methods::MainAccount()); });
  server->start();
  return server;
}

// Bytes the last client fetch received on the wire.
std::uint64_t lastWireBytes = 0;

std::size_t clientFetch(std::uint16_t port, const std::vector<std::string>& filters) {
  rpc::FilterSettings settings;
  settings.pc1Key = kKey;
  rpc::Client client;
  client.connect("127.0.0.1", port, "Lbench", "", {}, filters, settings);
  client.call("ExecSQL", {rpc::Arg::text(kSelect)});
  const std::uint64_t before = client.bytesReceived();
  const std::size_t rows = client.fetchProvider("DataSetProvider1").rows.size();
  lastWireBytes = client.bytesReceived() - before;
  client.close();
  return rows;
}

// Runs the comparison through `filters`; returns its row of the table.
TableRow run(const LibraryBench& library, const char* label, const std::vector<std::string>& filters, int rounds) {
  auto server = startServer(filters);
  clientFetch(server->port(), filters);  // warms the page cache
  std::printf("%s:\n", label);
  std::vector<double> wire;
  const auto [tcp, bare] = alternate(
      rounds, "tcp",
      [&] {
        std::size_t rows = 0;
        const Sample s = measure([&] { rows = clientFetch(server->port(), filters); });
        if (rows != static_cast<std::size_t>(kRows)) throw std::runtime_error("fetch returned too few rows");
        wire.push_back(static_cast<double>(lastWireBytes) / 1e6);
        return s;
      },
      "bare", [&] { return measure([&] { bareFetch(library.database()); }); });
  printSide(tcp, kRows, "rows/s");
  printSide(bare, kRows, "rows/s");
  printRatio(tcp, bare);
  const Spread w = spreadOf(wire);
  std::printf("  on the wire: %.2f MB (%.2f..%.2f)\n", w.median, w.low, w.high);
  return pairedTimeRow("tcp_fetch", std::string("100,000-row fetch over TCP, ") + label + ", wall", tcp, bare, 1.5);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::stoi(argv[1]) : kDefaultRounds;
  // The server programs run with this allocator setting too.
  ostrel::service::tuneAllocatorForServer();
  try {
    LibraryBench library("tcp-fetch");
    methods::setAppDir(library.appDir());
    methods::InitDataFolders();
    std::printf("rows: %d, rounds: %d\n", kRows, rounds);
    bareFetch(library.database());
    const TableRow plain = run(library, "no filters", {}, rounds);
    const TableRow filtered = run(library, "PC1+RSA+ZLib", rpc::defaultFilterIds(), rounds);
    printTableRow(plain);
    printTableRow(filtered);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_tcp_fetch: %s\n", e.what());
    return 1;
  }
  return 0;
}
