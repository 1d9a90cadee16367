// Measures what hostile clients can make the transport spend:
//
//  1. memory: N connections that never log in (frames announced huge,
//     frames parked one byte short of the login limit, greetings of
//     thousands of values, compressed bombs after the key exchange, and
//     handshakes left half done) against a server in this process; the
//     attackers run in a child process, so that only the server's memory
//     counts. Once with the default settings, once with a login-slot cap
//     as large as N, so that every attacker is inside at once.
//  2. logins: a flood of wrong logins from 127.0.0.2 on T threads while
//     correct logins from 127.0.0.1 are timed, for several rounds, each on
//     a fresh server; the medians and spread over the rounds are printed.
// CPU time is printed beside wall time: the server's (this process's) and
// the attackers' (the child's).
//
// The table's rows: the largest RSS growth of the three memory runs
// against the 100 MB bound, and the slowest correct login during the flood
// (median over the rounds) against 1 s.
//
//   bench_hostile [connections=200] [flood-logins=2000] [flood-threads=50] [rounds=3]

#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/Rounds.h"
#include "bench/common/TableRow.h"
#include "platform/rpc/Client.h"
#include "platform/rpc/FilterHandshake.h"
#include "platform/rpc/FrameChannel.h"
#include "platform/rpc/Server.h"
#include "platform/rpc/filters/RsaKeyPair.h"

using namespace ostrel::rpc;
using namespace std::chrono_literals;
using ostrel::bench::statusKb;
using Seconds = std::chrono::duration<double>;

namespace {

const char kKey[] = "bench-key-012345";


FilterSettings settings() {
  FilterSettings s;
  s.pc1Key = kKey;
  return s;
}

std::unique_ptr<Server> startServer(std::size_t maxPendingLogins) {
  ServerConfig config;
  config.address = "127.0.0.1";
  config.port = 0;
  config.filterSettings = settings();
  config.maxPendingLogins = maxPendingLogins;
  config.log = [](const std::string&) {};
  ServerHooks hooks;
  hooks.authenticate = [](const ConnectInfo& info, bool& valid) { valid = info.properties.password == "secret"; };
  auto server = std::make_unique<Server>(config, MethodRegistry{},
                                         [](Session&) { return std::make_unique<SessionObject>(); }, hooks);
  server->start();
  return server;
}

std::string header(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

std::unique_ptr<FrameChannel> connectRaw(asio::io_context& io, std::uint16_t port) {
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  return std::make_unique<FrameChannel>(std::make_unique<Socket>(std::move(socket)), 64u << 20);
}

// Greeting and key exchange with the default filters; the filters keyed
// as the server keys them, or empty when the server refused.
FilterList keyExchange(FrameChannel& channel) {
  FilterList filters = makeFilters(defaultFilterIds(), settings());
  wire::MessageWriter hello;
  auto& p = hello.begin("hello", 4);
  wire::packText(p, wire::kProtocolName);
  p.pack_int64(wire::kProtocolVersion);
  packFilterDescriptions(p, describeFilters(filters));
  channel.sendPlain(hello.take());
  const wire::Message welcome = channel.receivePlain(Clock::now() + 30s);
  if (welcome.tag() != "welcome") return {};
  const std::string sessionKey(kSessionKeySize, 'k');
  wire::MessageWriter key;
  wire::packBytes(key.begin("key", 2),
                  rsaEncryptWithPublicKey(wire::asBytes(welcome.at(1), "key"), sessionKey));
  channel.sendPlain(key.take());
  setPc1Key(filters, sessionKey);
  return filters;
}

// A frame body that the server's ZLibCompression filter inflates to
// `size` zero bytes, passed through the filters that run after it on send.
std::string compressedBomb(FilterList& filters, std::size_t size) {
  const std::string zeros(size, '\0');
  uLongf n = compressBound(static_cast<uLong>(size));
  std::string bomb(n + 1, '\0');
  bomb[0] = 1;
  compress2(reinterpret_cast<Bytef*>(bomb.data() + 1), &n, reinterpret_cast<const Bytef*>(zeros.data()),
            static_cast<uLong>(size), 9);
  bomb.resize(n + 1);
  bool after = false;
  for (auto& f : filters) {
    if (after) bomb = f->processOutput(std::move(bomb));
    after = after || f->id() == "ZLibCompression";
  }
  return bomb;
}

// The attackers, in a child process: opens `count` connections, five kinds
// in turn (or all parking a frame), holds them for `hold`, then exits.
void attack(std::uint16_t port, int count, bool allParked, std::chrono::milliseconds hold) {
  asio::io_context io;
  std::vector<std::unique_ptr<FrameChannel>> open;
  const std::string values = [] {
    wire::MessageWriter w;
    auto& p = w.begin("hello", 16000);
    for (int i = 1; i < 16000; ++i) p.pack_nil();
    return w.take();
  }();
  for (int i = 0; i < count; ++i) {
    try {
      auto c = connectRaw(io, port);
      switch (allParked ? 1 : i % 5) {
        case 0: c->socket().writeAll(header(64u << 20).data(), 4); break;  // announced 64 MiB
        case 1: {  // parked one byte short of the login limit
          const std::string bytes = header(16384) + std::string(16383, '\x01');
          c->socket().writeAll(bytes.data(), bytes.size());
          break;
        }
        case 2: c->sendPlain(values); break;  // 16,000 values in 16 KB
        case 3: {  // a compressed bomb once the filters are up
          FilterList filters = keyExchange(*c);
          if (!filters.empty()) c->sendPlain(compressedBomb(filters, 64u << 20));
          break;
        }
        case 4: keyExchange(*c); break;  // then nothing
      }
      open.push_back(std::move(c));
    } catch (const std::exception&) {
      // Refused at once: counted by the server.
    }
  }
  std::this_thread::sleep_for(hold);
}

// Returns the server's peak RSS growth in KB (-1 when the run could not start).
long measureMemory(int connections, std::size_t maxPendingLogins, bool allParked) {
  // The attacker forks before the server starts any thread and waits for
  // its port.
  int pipeEnds[2];
  if (::pipe(pipeEnds) != 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    ::close(pipeEnds[1]);
    std::uint16_t port = 0;
    if (::read(pipeEnds[0], &port, sizeof port) == sizeof port) attack(port, connections, allParked, 3000ms);
    _exit(0);
  }
  ::close(pipeEnds[0]);

  auto server = startServer(maxPendingLogins);
  {
    Client warm;  // the RSA key and the first filters are made once
    ClientOptions o;
    o.port = server->port();
    o.password = "secret";
    o.filterSettings = settings();
    warm.connect(o);
  }
  std::this_thread::sleep_for(200ms);
  const long idleKb = statusKb("VmRSS");
  const long idleThreads = statusKb("Threads");
  const std::uint16_t port = server->port();
  if (::write(pipeEnds[1], &port, sizeof port) != sizeof port) return -1;
  ::close(pipeEnds[1]);

  const double serverCpu0 = ostrel::bench::processCpuSeconds();
  const double attackerCpu0 = ostrel::bench::childrenCpuSeconds();
  long peakKb = idleKb, peakThreads = idleThreads;
  std::size_t peakConnections = 0;
  while (waitpid(child, nullptr, WNOHANG) == 0) {
    peakKb = std::max(peakKb, statusKb("VmRSS"));
    peakThreads = std::max(peakThreads, statusKb("Threads"));
    peakConnections = std::max(peakConnections, server->connectionCount());
    std::this_thread::sleep_for(5ms);
  }
  std::printf(
      "  %s, login-slot cap %4zu: RSS idle %6.1f MB, peak %6.1f MB (+%.1f MB); connections at once %zu; "
      "threads +%ld; CPU server %.2f s, attackers %.2f s\n",
      allParked ? "all parking a frame" : "five kinds mixed", maxPendingLogins, idleKb / 1024.0, peakKb / 1024.0, (peakKb - idleKb) / 1024.0, peakConnections,
      peakThreads - idleThreads, ostrel::bench::processCpuSeconds() - serverCpu0,
      ostrel::bench::childrenCpuSeconds() - attackerCpu0);
  return peakKb - idleKb;
}

struct FloodRound {
  double floodSeconds = 0, medianMs = 0, maxMs = 0, cpu = 0;
};

FloodRound measureLoginFlood(int logins, int threads) {
  FloodRound result;
  const double cpu0 = ostrel::bench::processCpuSeconds();
  auto server = startServer(64);
  ClientOptions good;
  good.port = server->port();
  good.password = "secret";
  good.filterSettings = settings();
  good.localAddress = "127.0.0.1";

  std::mutex mutex;
  std::map<std::string, int> outcomes;
  std::atomic<int> next{0};
  std::atomic<int> running{threads};
  const auto floodStart = Clock::now();
  std::vector<std::thread> flood;
  for (int t = 0; t < threads; ++t) {
    flood.emplace_back([&] {
      ClientOptions wrong = good;
      wrong.password = "wrong";
      wrong.localAddress = "127.0.0.2";
      while (next++ < logins) {
        std::string outcome;
        try {
          Client client;
          client.connect(wrong);
          outcome = "accepted";
        } catch (const std::exception& e) {
          outcome = e.what();
        }
        std::lock_guard lock(mutex);
        ++outcomes[outcome];
      }
      --running;
    });
  }
  std::vector<double> times;
  long peakThreads = 0;
  while (running > 0) {
    const auto start = Clock::now();
    try {
      Client client;
      client.connect(good);
      times.push_back(Seconds(Clock::now() - start).count());
    } catch (const std::exception& e) {
      std::lock_guard lock(mutex);
      ++outcomes[std::string("correct login failed: ") + e.what()];
    }
    peakThreads = std::max(peakThreads, statusKb("Threads"));
    std::this_thread::sleep_for(100ms);
  }
  for (auto& t : flood) t.join();
  const double floodSeconds = Seconds(Clock::now() - floodStart).count();
  std::sort(times.begin(), times.end());
  std::printf("  %d wrong logins from 127.0.0.2 on %d threads took %.1f s\n", logins, threads, floodSeconds);
  for (const auto& [text, count] : outcomes) std::printf("    %5d x %s\n", count, text.c_str());
  if (!times.empty()) {
    std::printf("  correct logins from 127.0.0.1 meanwhile: %zu, median %.1f ms, max %.1f ms\n", times.size(),
                1000 * times[times.size() / 2], 1000 * times.back());
  }
  std::printf("  process threads at most %ld (flood clients included); CPU %.2f s (server and clients)\n", peakThreads,
              ostrel::bench::processCpuSeconds() - cpu0);
  result.floodSeconds = floodSeconds;
  result.cpu = ostrel::bench::processCpuSeconds() - cpu0;
  if (!times.empty()) {
    result.medianMs = 1000 * times[times.size() / 2];
    result.maxMs = 1000 * times.back();
  }
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  const int connections = argc > 1 ? std::atoi(argv[1]) : 200;
  const int floodLogins = argc > 2 ? std::atoi(argv[2]) : 2000;
  const int floodThreads = argc > 3 ? std::atoi(argv[3]) : 50;
  const int rounds = argc > 4 ? std::atoi(argv[4]) : 3;
  std::printf("%d connections that never log in:\n", connections);
  const std::vector<long> growths = {measureMemory(connections, ServerConfig{}.maxPendingLogins, false),
                                     measureMemory(connections, static_cast<std::size_t>(connections), false),
                                     measureMemory(connections, static_cast<std::size_t>(connections), true)};
  const long growthKb = *std::max_element(growths.begin(), growths.end());
  const bool allRan = *std::min_element(growths.begin(), growths.end()) >= 0;
  std::vector<double> floodSeconds, medianMs, maxMs, cpu;
  for (int round = 1; round <= rounds; ++round) {
    std::printf("Login flood, round %d:\n", round);
    const FloodRound r = measureLoginFlood(floodLogins, floodThreads);
    floodSeconds.push_back(r.floodSeconds);
    medianMs.push_back(r.medianMs);
    maxMs.push_back(r.maxMs);
    cpu.push_back(r.cpu);
  }
  using ostrel::bench::spreadOf;
  const auto f = spreadOf(floodSeconds), m = spreadOf(medianMs), x = spreadOf(maxMs), c = spreadOf(cpu);
  std::printf("Login flood over %d rounds, median (lowest..highest): flood %.1f s (%.1f..%.1f), CPU %.2f s "
              "(%.2f..%.2f); correct login median %.1f ms (%.1f..%.1f), max %.1f ms (%.1f..%.1f)\n",
              rounds, f.median, f.low, f.high, c.median, c.low, c.high, m.median, m.low, m.high, x.median, x.low,
              x.high);
  ostrel::bench::TableRow memory = ostrel::bench::memoryBoundRow(
      "hostile", "server RSS growth, " + std::to_string(connections) + " connections never logging in, largest of 3 runs",
      growthKb / 1024.0, 100);
  memory.met = memory.met && allRan;
  ostrel::bench::printTableRow(memory);
  ostrel::bench::TableRow login;
  login.benchmark = "hostile";
  login.figure = "slowest correct login during " + std::to_string(floodLogins) +
                 " wrong ones (baseline: the bound)";
  login.value = ostrel::bench::durationText(x.median / 1000);
  login.baseline = "1 s (bound)";
  login.ratio = x.median / 1000;
  login.goal = "< 1 s";
  login.met = !maxMs.empty() && x.median > 0 && x.median < 1000;
  ostrel::bench::printTableRow(login);
  return 0;
}
