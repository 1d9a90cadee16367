// Throughput of the three-filter chain (PC1, RSA, ZLibCompression) over
// mixed data: frames of repetitive text and of random bytes, sent through
// the chain in a connection's send order and received back through it in
// reverse.
//
// Each filter alone is measured the same way, to show where the time goes.
// Every chain runs several rounds, the order of the chains turning by one
// each round; printed are the medians with their spread, and the CPU time
// beside the wall time.
//
// The table row holds the whole chain's slower direction against 100 MB/s:
// a download through all filters runs the output on the server and the
// input on the client at once, so each direction must reach the 100 MB/s of
// payload a filtered download is to carry.
//
// Usage: bench_filters [megabytes=256] [frame-bytes=65536] [rounds=5]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench/common/Rounds.h"
#include "bench/common/TableRow.h"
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
  double sendSeconds = 0, receiveSeconds = 0, cpuSeconds = 0;
  std::size_t payloadBytes = 0, wireBytes = 0;
};

// Sends `total` bytes of frames from the pool through the filters in send order
// and receives each back in reverse, timing the two directions apart.
Result measure(const std::vector<std::string>& ids, const std::vector<std::string>& pool, std::size_t total) {
  ostrel::rpc::FilterSettings settings;
  settings.pc1Key = "bench-key-16byte";
  FilterList filters = ostrel::rpc::inSendOrder(ostrel::rpc::makeFilters(ids, settings));
  Result r;
  const double cpu0 = ostrel::bench::processCpuSeconds();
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
  r.cpuSeconds = ostrel::bench::processCpuSeconds() - cpu0;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  using ostrel::bench::Spread;
  using ostrel::bench::spreadOf;
  const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  const std::size_t frameSize = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 65536;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : ostrel::bench::kDefaultRounds;
  const std::size_t total = megabytes << 20;

  // A pool of frames, half text and half random, reused round-robin.
  std::mt19937 gen(42);
  std::vector<std::string> pool;
  for (int i = 0; i < 16; ++i) pool.push_back(i % 2 == 0 ? textFrame(frameSize) : randomFrame(frameSize, gen));

  const std::vector<std::vector<std::string>> chains = {
      ostrel::rpc::defaultFilterIds(), {"PC1"}, {"ZLibCompression"}, {"RSA"}};
  std::vector<std::vector<Result>> results(chains.size());
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t k = 0; k < chains.size(); ++k) {
      const std::size_t c = (k + static_cast<std::size_t>(round)) % chains.size();
      results[c].push_back(measure(chains[c], pool, total));
    }
  }

  std::printf("%zu MB of mixed frames (%zu bytes each), %d rounds; MB/s of payload, median (lowest..highest)\n",
              megabytes, frameSize, rounds);
  ostrel::bench::TableRow chainRow;  // the first chain's: all three filters
  std::printf("%-28s %10s %10s %22s %18s %10s\n", "filters", "output", "input", "both", "CPU s", "wire/data");
  for (std::size_t c = 0; c < chains.size(); ++c) {
    std::string name;
    for (const auto& id : chains[c]) name += (name.empty() ? "" : ",") + id;
    std::vector<double> out, in, both, cpu;
    double wireRatio = 0;
    for (const Result& r : results[c]) {
      const double mb = static_cast<double>(r.payloadBytes) / (1 << 20);
      out.push_back(mb / r.sendSeconds);
      in.push_back(mb / r.receiveSeconds);
      both.push_back(mb / (r.sendSeconds + r.receiveSeconds));
      cpu.push_back(r.cpuSeconds);
      wireRatio = static_cast<double>(r.wireBytes) / static_cast<double>(r.payloadBytes);
    }
    const Spread o = spreadOf(out), i = spreadOf(in), b = spreadOf(both), t = spreadOf(cpu);
    char bothText[64], cpuText[64];
    std::snprintf(bothText, sizeof bothText, "%.1f (%.1f..%.1f)", b.median, b.low, b.high);
    std::snprintf(cpuText, sizeof cpuText, "%.2f (%.2f..%.2f)", t.median, t.low, t.high);
    std::printf("%-28s %10.1f %10.1f %22s %18s %10.3f\n", name.c_str(), o.median, i.median, bothText, cpuText,
                wireRatio);
    if (c == 0) {
      constexpr double kGoal = 100;  // MB/s of payload through all filters
      const double slower = std::min(o.median, i.median);
      chainRow.benchmark = "filters";
      chainRow.figure = name + " chain in memory, mixed frames, slower direction (baseline: the goal)";
      chainRow.value = ostrel::bench::withUnit(slower, "MB/s");
      chainRow.baseline = ostrel::bench::withUnit(kGoal, "MB/s", 0) + " (goal)";
      chainRow.ratio = slower / kGoal;
      chainRow.goal = ">= 100 MB/s";
      chainRow.met = slower >= kGoal;
    }
  }
  ostrel::bench::printTableRow(chainRow);
  return 0;
}
