// Measures the remote-method transport against plain loopback sockets and
// against its own filter chain in memory, and prints the ratios.
//
// Server and client run in this process. On a machine with 4 CPUs or more
// the server's threads and the client's are pinned to two fixed CPUs (the
// output says which): left to the scheduler, the two ends of a loopback
// connection share or swap CPUs from run to run and the figures follow.
// Each comparison runs several rounds in alternating order and prints the
// medians with their spread, and the process's CPU time beside wall time.
// Both ends run with glibc's default allocator settings, as the client
// library runs in the programs that use it (ostrel-call).
//
//   rpc_bench [stream-megabytes=1024] [sessions=1000] [round-trips=20000] [rounds=5]

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/Rounds.h"
#include "bench/common/TableRow.h"
#include "bench/rpc/BenchSupport.h"
#include "platform/rpc/FilterHandshake.h"

using namespace ostrel::rpc;
using namespace ostrel::rpc::bench;
using ostrel::bench::alternate;
using ostrel::bench::CpuPlacement;
using ostrel::bench::measure;
using ostrel::bench::Sample;
using ostrel::bench::statusKb;
using ostrel::bench::printRatio;
using ostrel::bench::printSide;
using ostrel::bench::Spread;
using ostrel::bench::spreadOf;
using ostrel::bench::TableRow;
using ostrel::bench::durationText;
using ostrel::bench::printTableRow;
using ostrel::bench::ratioGoal;
using ostrel::bench::withUnit;

namespace {


// A raw loopback peer: echoes length-prefixed frames, or sends `streamBytes`.
struct RawPeer {
  explicit RawPeer(std::uint64_t streamBytes, const std::string& block)
      : acceptor(io, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread = std::thread([this, streamBytes, &block] {
      asio::ip::tcp::socket s(io);
      acceptor.accept(s);
      Socket socket(std::move(s));
      socket.applyOptions(SocketOptions{});
      if (streamBytes > 0) {
        for (std::uint64_t left = streamBytes; left > 0;) {
          const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
          socket.writeAll(block.data(), n);
          left -= n;
        }
        return;
      }
      try {
        for (;;) {
          char header[4];
          socket.readExact(header, 4, {});
          const std::uint32_t n = (std::uint32_t(std::uint8_t(header[0])) << 24) |
                                  (std::uint32_t(std::uint8_t(header[1])) << 16) |
                                  (std::uint32_t(std::uint8_t(header[2])) << 8) | std::uint8_t(header[3]);
          std::string body(n, '\0');
          socket.readExact(body.data(), n, {});
          socket.writeAll(header, 4, body.data(), n);
        }
      } catch (const std::exception&) {
      }
    });
  }
  ~RawPeer() { thread.join(); }
  std::unique_ptr<Socket> connect() {
    asio::ip::tcp::socket s(io);
    s.connect(acceptor.local_endpoint());
    auto socket = std::make_unique<Socket>(std::move(s));
    socket->applyOptions(SocketOptions{});
    return socket;
  }
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor;
  std::thread thread;
};

// A download's row: its median throughput against the other side's, the
// ratio the median of the per-round throughput shares, at least `least`
// (and every download `complete`).
TableRow throughputRow(std::string figure, const ostrel::bench::Side& download, const ostrel::bench::Side& baseline,
                       double mb, const Spread& share, double least, bool complete) {
  TableRow row;
  row.benchmark = "rpc";
  row.figure = std::move(figure);
  row.value = withUnit(mb / spreadOf(download.walls()).median, "MB/s", 0);
  row.baseline = withUnit(mb / spreadOf(baseline.walls()).median, "MB/s", 0) + " (" + baseline.name + ")";
  row.ratio = share.median;
  row.ratioSpread = share;
  row.goal = ratioGoal(">=", least);
  row.met = complete && share.median >= least;
  return row;
}

void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t megabytes = argc > 1 ? std::stoull(argv[1]) : 1024;
  const int sessions = argc > 2 ? std::stoi(argv[2]) : 1000;
  const int roundTrips = argc > 3 ? std::stoi(argv[3]) : 20000;
  const int rounds = argc > 4 ? std::stoi(argv[4]) : ostrel::bench::kDefaultRounds;
  const std::uint64_t streamBytes = megabytes << 20;
  const double mb = static_cast<double>(streamBytes) / (1 << 20);
  const std::vector<std::string> all = {"PC1", "RSA", "ZLibCompression"};
  const std::string block = randomBlock();
  raiseDescriptorLimit();
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::vector<TableRow> rows;  // printed at the end
  const CpuPlacement placement;
  std::printf("rounds: %d; %s\n", rounds, placement.describe().c_str());

  // 1. EchoString round trips through all three filters vs a raw echo.
  {
    placement.server();
    BenchServer bs(all, block);
    placement.client();
    Client client;
    client.connect(bs.options());
    std::printf("EchoString, %d round trips per round (all filters) vs a raw TCP echo:\n", roundTrips);
    const auto [rpc, raw] = alternate(
        rounds, "EchoString",
        [&] {
          return measure([&] {
            for (int i = 0; i < roundTrips; ++i) client.call("EchoString", {Arg::text("Hello, library")});
          });
        },
        "raw echo",
        [&] {
          placement.server();
          RawPeer peer(0, block);
          placement.client();
          auto socket = peer.connect();
          const std::string body = "Hello, library";
          const char header[4] = {0, 0, 0, static_cast<char>(body.size())};
          return measure([&] {
            char reply[64];
            for (int i = 0; i < roundTrips; ++i) {
              socket->writeAll(header, 4, body.data(), body.size());
              socket->readExact(reply, 4 + body.size(), {});
            }
          });
        });
    printSide(rpc, roundTrips, "round trips/s");
    printSide(raw, roundTrips, "round trips/s");
    printRatio(rpc, raw);
    std::printf("  (goal: ratio <= 3x)\n");
    TableRow row;
    row.benchmark = "rpc";
    row.figure = "EchoString round trip, all filters";
    row.value = durationText(spreadOf(rpc.walls()).median / roundTrips);
    row.baseline = durationText(spreadOf(raw.walls()).median / roundTrips) + " (raw TCP echo)";
    row.ratioSpread = ostrel::bench::wallRatio(rpc, raw);
    row.ratio = row.ratioSpread->median;
    row.goal = ratioGoal("<=", 3);
    row.met = row.ratio <= 3;
    rows.push_back(row);
  }

  // 2. Stream download without filters vs a raw socket; with all filters vs
  //    the same filter chain in memory. Memory growth over both.
  const long rssBefore = statusKb("VmRSS");
  const long hwmBefore = statusKb("VmHWM");
  bool shortStream = false;
  // One download of streamBytes through `client`, timed; a short one is noted.
  const auto timedDownload = [&](Client& client) {
    CountingSink sink;
    const Sample s = measure(
        [&] { client.call("Download", {Arg::int64(static_cast<std::int64_t>(streamBytes))}, &sink); });
    shortStream |= sink.bytes != streamBytes;
    return s;
  };
  {
    placement.server();
    BenchServer plain({}, block);
    placement.client();
    Client client;
    client.connect(plain.options());
    std::printf("%.0f MB download, no filters, vs a raw loopback socket:\n", mb);
    const auto [rpc, raw] = alternate(
        rounds, "download",
        [&] { return timedDownload(client); },
        "raw socket",
        [&] {
          placement.server();
          RawPeer peer(streamBytes, block);
          placement.client();
          auto socket = peer.connect();
          std::vector<char> buffer(wire::kChunkSize);
          return measure([&] {
            std::uint64_t got = 0;
            while (got < streamBytes) {
              const std::size_t n = socket->readSome(buffer.data(), buffer.size(), {});
              if (n == 0) break;
              got += n;
            }
          });
        });
    printSide(rpc, mb, "MB/s");
    printSide(raw, mb, "MB/s");
    std::vector<double> share;
    for (std::size_t i = 0; i < rpc.samples.size(); ++i) share.push_back(100 * raw.samples[i].wall / rpc.samples[i].wall);
    const Spread s = spreadOf(share);
    std::printf("  download / raw throughput: %.0f%% (%.0f..%.0f%%) (goal >= 50%%)\n", s.median, s.low, s.high);
    rows.push_back(throughputRow(sizeText(megabytes) + " download, no filters, throughput", rpc, raw, mb,
                                 {s.median / 100, s.low / 100, s.high / 100}, 0.5, !shortStream));
  }
  {
    placement.server();
    BenchServer filtered(all, block);
    placement.client();
    Client client;
    client.connect(filtered.options());

    FilterSettings settings;
    settings.pc1Key = kKey;
    FilterList out = inSendOrder(makeFilters(all, settings));
    FilterList in = inSendOrder(makeFilters(all, settings));
    setPc1Key(out, "session-key-abcd");
    setPc1Key(in, "session-key-abcd");
    wire::MessageWriter w;
    wire::packBytes(w.begin("chunk", 2), block);
    const std::string message = w.take();
    std::printf("%.0f MB download, all filters, vs the same filter chain in memory:\n", mb);
    const auto [rpc, memory] = alternate(
        rounds, "download",
        [&] { return timedDownload(client); },
        "chain in memory",
        [&] {
          return measure([&] {
            for (std::uint64_t done = 0; done < streamBytes; done += block.size()) {
              std::string body = message;
              for (auto& f : out) body = f->processOutput(std::move(body));
              for (auto it = in.rbegin(); it != in.rend(); ++it) body = (*it)->processInput(std::move(body));
            }
          });
        });
    printSide(rpc, mb, "MB/s");
    printSide(memory, mb, "MB/s");
    std::vector<double> share;
    for (std::size_t i = 0; i < rpc.samples.size(); ++i)
      share.push_back(100 * memory.samples[i].wall / rpc.samples[i].wall);
    const Spread s = spreadOf(share);
    std::printf("  download / in-memory throughput: %.0f%% (%.0f..%.0f%%) (goal >= 80%%)\n", s.median, s.low, s.high);
    rows.push_back(throughputRow(sizeText(megabytes) + " download, all filters, throughput", rpc, memory, mb,
                                 {s.median / 100, s.low / 100, s.high / 100}, 0.8, !shortStream));
    // The download's two ends work on two CPUs, the chain in memory on one:
    // its CPU time shows what the wall time hides (goal: the same 80%).
    rows.push_back(ostrel::bench::pairedCpuRow(
        "rpc", sizeText(megabytes) + " download, all filters, CPU of both ends", rpc, memory, 1 / 0.8));
  }
  if (shortStream) std::printf("  [SHORT] a download delivered fewer bytes than asked for\n");
  const long hwmGrowth = statusKb("VmHWM") - hwmBefore;
  std::printf("memory over both downloads (server and client in this process): VmRSS +%ld KB, VmHWM +%ld KB (goal < 64 MB)\n",
              statusKb("VmRSS") - rssBefore, hwmGrowth);
  rows.push_back(ostrel::bench::memoryBoundRow("rpc", "peak memory growth over the downloads", hwmGrowth / 1024.0, 64));

  // 3. Many sessions held open at once, each calling EchoString.
  {
    placement.server();
    BenchServer bs(all, block);
    placement.client();
    std::vector<std::unique_ptr<Client>> clients;
    int connectFailures = 0;
    const Sample connecting = measure([&] {
      for (int i = 0; i < sessions; ++i) {
        auto c = std::make_unique<Client>();
        try {
          c->connect(bs.options());
          clients.push_back(std::move(c));
        } catch (const std::exception& e) {
          if (connectFailures++ == 0) std::printf("  first connect failure: %s\n", e.what());
        }
      }
    });
    int ok = 0;
    for (std::size_t i = 0; i < clients.size(); ++i) {
      try {
        const std::string text = "session " + std::to_string(i);
        if (clients[i]->call("EchoString", {Arg::text(text)}).result.asText() == text) ++ok;
      } catch (const std::exception&) {
      }
    }
    std::printf("%d sessions held open: %zu connected, %d EchoString calls succeeded, server counts %zu; "
                "%.0f connects/s (all filters), %.2f s wall, %.2f s CPU (both ends)\n",
                sessions, clients.size(), ok, bs.server->sessions().count(),
                static_cast<double>(clients.size()) / connecting.wall, connecting.wall, connecting.cpu);
    TableRow row;
    row.benchmark = "rpc";
    row.figure = std::to_string(sessions) + " sessions held open, EchoString answered";
    row.value = std::to_string(ok) + " answered";
    row.baseline = std::to_string(sessions) + " opened";
    row.ratio = sessions > 0 ? static_cast<double>(ok) / sessions : 0;
    row.goal = "all";
    row.met = ok == sessions;
    rows.push_back(row);
  }
  for (const TableRow& row : rows) printTableRow(row);
  return 0;
}
