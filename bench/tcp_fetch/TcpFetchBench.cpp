// A 100,000-row provider fetch over TCP against a bare client-library
// fetch of the same rows.
//
// A real server (the remote-method module behind the transport, on
// loopback) serves a client that connects, calls ExecSQL and fetches
// DataSetProvider1, as a client program does; first without transport
// filters, then through PC1, RSA and ZLibCompression. Each round is timed
// beside a bare fetch and the median ratios are printed.

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "bench/common/LibraryRows.h"
#include "platform/service/AllocatorTuning.h"
#include "platform/rpc/Client.h"
#include "platform/rpc/Server.h"
#include "server/methods/AccountRegistry.h"
#include "server/methods/RemoteMethods.h"
#include "server/methods/ServerGlobals.h"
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

void run(const LibraryBench& library, const char* label, const std::vector<std::string>& filters) {
  auto server = startServer(filters);
  clientFetch(server->port(), filters);  // warms the page cache
  std::vector<double> ratios;
  for (int round = 1; round <= kRounds; ++round) {
    std::size_t rows = 0;
    const double tOurs = seconds([&] { rows = clientFetch(server->port(), filters); });
    const double tBare = seconds([&] { bareFetch(library.database()); });
    if (rows != static_cast<std::size_t>(kRows)) throw std::runtime_error("fetch returned too few rows");
    ratios.push_back(tOurs / tBare);
    std::printf("%s round %d: tcp %.3f s, bare %.3f s, ratio %.2f, %.2f MB on the wire\n", label, round, tOurs,
                tBare, ratios.back(), lastWireBytes / 1e6);
  }
  printMedian(ratios, (std::string(label) + ": tcp / bare").c_str());
}

}  // namespace

int main() {
  // The server programs run with this allocator setting too.
  ostrel::service::tuneAllocatorForServer();
  try {
    LibraryBench library("tcp-fetch");
    methods::setAppDir(library.appDir());
    methods::InitDataFolders();
    std::printf("rows: %d\n", kRows);
    bareFetch(library.database());
    run(library, "no filters", {});
    run(library, "PC1+RSA+ZLib", rpc::defaultFilterIds());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_tcp_fetch: %s\n", e.what());
    return 1;
  }
  return 0;
}
