// Throughput of the three-filter chain (PC1, RSA, ZLibCompression) over
// mixed data: frames of repetitive text and of random bytes, sent through
// the chain in a connection's send order and received back through it in
// reverse.
//
// Each filter alone is measured the same way, to show where the time goes.
//
// Usage: bench_filters [megabytes=256] [frame-bytes=65536]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "platform/rpc/filters/FilterFactory.h"

using ostrel::rpc::FilterList;

namespace {

std::string textFrame(std::size_t size) {
  static const std::string line =
      "UPDATE ITEMS SET STATUS = 'on loan', DUE = '2024-05-01' WHERE BARCODE = '000104271';\n";
  std::string out;
  out.reserve(size);
  while (out.size() < size) out += line;
  out.resize(size);
  return out;
}

std::string randomFrame(std::size_t size, std::mt19937& gen) {
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(gen() & 0xff);
  return out;
}

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

struct Result {
  double sendSeconds = 0, receiveSeconds = 0;
  std::size_t payloadBytes = 0, wireBytes = 0;
};

// Sends `total` bytes of frames from the pool through the filters in send order
// and receives each back in reverse, timing the two directions apart.
Result measure(const std::vector<std::string>& ids, const std::vector<std::string>& pool, std::size_t total) {
  ostrel::rpc::FilterSettings settings;
  settings.pc1Key = "bench-key-16byte";
  FilterList filters = ostrel::rpc::inSendOrder(ostrel::rpc::makeFilters(ids, settings));
  Result r;
  std::chrono::steady_clock::duration sendTime{}, receiveTime{};
  for (std::size_t n = 0; r.payloadBytes < total; ++n) {
    const std::string& frame = pool[n % pool.size()];
    const auto t0 = std::chrono::steady_clock::now();
    std::string data = frame;
    for (auto& f : filters) data = f->processOutput(std::move(data));
    const auto t1 = std::chrono::steady_clock::now();
    r.wireBytes += data.size();
    for (auto it = filters.rbegin(); it != filters.rend(); ++it) data = (*it)->processInput(std::move(data));
    const auto t2 = std::chrono::steady_clock::now();
    if (data != frame) {
      std::fprintf(stderr, "frame %zu did not round-trip\n", n);
      std::exit(1);
    }
    sendTime += t1 - t0;
    receiveTime += t2 - t1;
    r.payloadBytes += frame.size();
  }
  r.sendSeconds = seconds(sendTime);
  r.receiveSeconds = seconds(receiveTime);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  const std::size_t frameSize = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 65536;
  const std::size_t total = megabytes << 20;

  // A pool of frames, half text and half random, reused round-robin.
  std::mt19937 gen(42);
  std::vector<std::string> pool;
  for (int i = 0; i < 16; ++i) pool.push_back(i % 2 == 0 ? textFrame(frameSize) : randomFrame(frameSize, gen));

  std::printf("%zu MB of mixed frames (%zu bytes each); MB/s of payload\n", megabytes, frameSize);
  std::printf("%-28s %10s %10s %10s %10s\n", "filters", "output", "input", "both", "wire/data");
  const std::vector<std::vector<std::string>> chains = {
      ostrel::rpc::defaultFilterIds(), {"PC1"}, {"ZLibCompression"}, {"RSA"}};
  for (const auto& ids : chains) {
    std::string name;
    for (const auto& id : ids) name += (name.empty() ? "" : ",") + id;
    const Result r = measure(ids, pool, total);
    const double mb = static_cast<double>(r.payloadBytes) / (1 << 20);
    std::printf("%-28s %10.1f %10.1f %10.1f %10.3f\n", name.c_str(), mb / r.sendSeconds, mb / r.receiveSeconds,
                mb / (r.sendSeconds + r.receiveSeconds),
                static_cast<double>(r.wireBytes) / static_cast<double>(r.payloadBytes));
  }
  return 0;
}
