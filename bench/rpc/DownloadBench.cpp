// One stream download over loopback, server and client in this process,
// and where its time goes: wall time, throughput, and the CPU time of the
// client (the calling thread) and of the server (the rest of the process),
// and how large one chunk's frame is on the wire. The download runs several
// rounds; medians and spread are printed. Server and client threads are
// pinned to fixed CPUs where the machine has 4 or more.
//
//   rpc_download_bench [megabytes=1024] [data=random|text] [filters=PC1,RSA,ZLibCompression] [rounds=5]
//
// "-" as filters means none. The table row holds the median throughput
// against 100 MB/s, the payload rate a download through all filters is to
// reach.

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "bench/common/Rounds.h"
#include "bench/common/TableRow.h"
#include "bench/rpc/BenchSupport.h"
#include "platform/rpc/filters/FilterFactory.h"

using namespace ostrel::rpc;
using namespace ostrel::rpc::bench;
using namespace ostrel::bench;

namespace {

std::vector<std::string> splitIds(const std::string& text) {
  std::vector<std::string> ids;
  if (text == "-") return ids;
  std::stringstream in(text);
  for (std::string id; std::getline(in, id, ',');) {
    if (!id.empty()) ids.push_back(id);
  }
  return ids;
}

// One stream chunk's frame body through the filters, as a connection sends it.
std::size_t wireSizeOfOneChunk(const std::vector<std::string>& ids, const std::string& block) {
  FilterSettings settings;
  settings.pc1Key = kKey;
  FilterList filters = inSendOrder(makeFilters(ids, settings));
  wire::MessageWriter w;
  wire::packBytes(w.begin("chunk", 2), block);
  std::string body = w.take();
  for (auto& filter : filters) body = filter->processOutput(std::move(body));
  return body.size();
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t megabytes = argc > 1 ? std::stoull(argv[1]) : 1024;
  const std::string data = argc > 2 ? argv[2] : "random";
  const std::vector<std::string> ids = splitIds(argc > 3 ? argv[3] : "PC1,RSA,ZLibCompression");
  if (data != "random" && data != "text") {
    std::fprintf(stderr, "data must be random or text\n");
    return 2;
  }
  const std::string block = data == "text" ? textBlock() : randomBlock();
  const std::uint64_t streamBytes = megabytes << 20;

  const int rounds = argc > 4 ? std::stoi(argv[4]) : kDefaultRounds;
  const CpuPlacement placement;
  placement.server();
  BenchServer bs(ids, block);
  placement.client();
  Client client;
  client.connect(bs.options());

  std::string filters;
  for (const auto& id : ids) filters += (filters.empty() ? "" : ",") + id;
  std::printf("%llu MB download, %s data, filters %s, %d rounds; %s; a %zu-byte chunk is a %zu-byte frame\n",
              static_cast<unsigned long long>(megabytes), data.c_str(), filters.empty() ? "none" : filters.c_str(),
              rounds, placement.describe().c_str(), block.size(), wireSizeOfOneChunk(ids, block));
  std::vector<double> walls, rates, clientCpus, serverCpus;
  bool complete = true;
  for (int round = 1; round <= rounds; ++round) {
    CountingSink sink;
    const double processBefore = processCpuSeconds();
    const double clientBefore = threadCpuSeconds();
    const double wall = measure([&] {
      client.call("Download", {Arg::int64(static_cast<std::int64_t>(streamBytes))}, &sink);
    }).wall;
    const double clientCpu = threadCpuSeconds() - clientBefore;
    const double serverCpu = processCpuSeconds() - processBefore - clientCpu;
    complete &= sink.bytes == streamBytes;
    walls.push_back(wall);
    rates.push_back(static_cast<double>(megabytes) / wall);
    clientCpus.push_back(clientCpu);
    serverCpus.push_back(serverCpu);
    std::printf("  round %d: %.2f s, %.0f MB/s; CPU client %.2f s, server %.2f s%s\n", round, wall, rates.back(),
                clientCpu, serverCpu, sink.bytes == streamBytes ? "" : " [SHORT]");
  }
  const Spread w = spreadOf(walls), r = spreadOf(rates), c = spreadOf(clientCpus), s = spreadOf(serverCpus);
  std::printf("  median %.2f s (%.2f..%.2f), %.0f MB/s (%.0f..%.0f); CPU client %.2f s (%.2f..%.2f), "
              "server %.2f s (%.2f..%.2f)\n",
              w.median, w.low, w.high, r.median, r.low, r.high, c.median, c.low, c.high, s.median, s.low, s.high);
  constexpr double kGoal = 100;  // MB/s of payload
  TableRow row;
  row.benchmark = "rpc";
  row.figure = sizeText(megabytes) + " download, " + data + " data, filters " +
               (filters.empty() ? "none" : filters) + ", payload (baseline: the goal)";
  row.value = withUnit(r.median, "MB/s", 0);
  row.baseline = withUnit(kGoal, "MB/s", 0) + " (goal)";
  row.ratio = r.median / kGoal;
  row.goal = ">= 100 MB/s";
  row.met = complete && r.median >= kGoal;
  printTableRow(row);
  return complete ? 0 : 1;
}
