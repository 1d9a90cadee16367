// One stream download over loopback, server and client in this process,
// and where its time goes: wall time, throughput, and the CPU time of the
// client (the calling thread) and of the server (the rest of the process),
// and how large one chunk's frame is on the wire.
//
//   rpc_download_bench [megabytes=1024] [data=random|text] [filters=PC1,RSA,ZLibCompression]
//
// "-" as filters means none.

#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "bench/rpc/BenchSupport.h"
#include "platform/rpc/filters/FilterFactory.h"

using namespace ostrel::rpc;
using namespace ostrel::rpc::bench;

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

  BenchServer bs(ids, block);
  Client client;
  client.connect(bs.options());
  CountingSink sink;
  const double processBefore = processCpuSeconds();
  const double clientBefore = threadCpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  client.call("Download", {Arg::int64(static_cast<std::int64_t>(streamBytes))}, &sink);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double clientCpu = threadCpuSeconds() - clientBefore;
  const double serverCpu = processCpuSeconds() - processBefore - clientCpu;

  std::string filters;
  for (const auto& id : ids) filters += (filters.empty() ? "" : ",") + id;
  std::printf(
      "%llu MB download, %s data, filters %s: %.2f s, %.0f MB/s; CPU client %.2f s, server %.2f s; "
      "a %zu-byte chunk is a %zu-byte frame%s\n",
      static_cast<unsigned long long>(megabytes), data.c_str(), filters.empty() ? "none" : filters.c_str(), wall,
      static_cast<double>(megabytes) / wall, clientCpu, serverCpu, block.size(), wireSizeOfOneChunk(ids, block),
      sink.bytes == streamBytes ? "" : " [SHORT]");
  return sink.bytes == streamBytes ? 0 : 1;
}
