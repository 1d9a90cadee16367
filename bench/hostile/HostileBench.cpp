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
//  3. a burst: 1,000 clients logging in at once from 127.0.0.2, each with
//     its own connection and thread, as after a restart; how many get in,
//     for several rounds.
//  4. half-open connections: 2,000 connections from 127.0.0.2 (in a child
//     process) left silent, after the greeting, or one byte short of a
//     frame, held open while correct logins from 127.0.0.1 are timed, for
//     several rounds.
// CPU time is printed beside wall time: the server's (this process's) and
// the attackers' (the child's).
//
// The login flood, the burst and the half-open connections run `rounds`
// rounds each, on a fresh server every time; each timed target is held to
// its bound in its worst round. The table's rows: the largest RSS growth
// of the three memory runs against the 100 MB bound, the slowest correct
// login during the flood (worst round) against 1 s, the fewest logins of
// a burst that got in (worst round) against all of them, and the slowest
// correct login while the half-open connections are held (worst round)
// against 1 s.
//
//   bench_hostile [connections=200] [flood-logins=500] [flood-threads=50] [rounds=3]
//                 [burst=1000] [half-open=2000]

#include <signal.h>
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
  // The burst's clients, all from one loopback address, stand for clients
  // from many addresses.
  config.maxSessionsPerAddress = 100000;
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

// The client's greeting, offering `filters`.
void sendHello(FrameChannel& channel, const FilterList& filters) {
  wire::MessageWriter hello;
  auto& p = hello.begin("hello", 4);
  wire::packText(p, wire::kProtocolName);
  p.pack_int64(wire::kProtocolVersion);
  packFilterDescriptions(p, describeFilters(filters));
  channel.sendPlain(hello.take());
}

// Greeting and key exchange with the default filters; the filters keyed
// as the server keys them, or empty when the server refused.
FilterList keyExchange(FrameChannel& channel) {
  FilterList filters = makeFilters(defaultFilterIds(), settings());
  sendHello(channel, filters);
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
  // Deflating takes long (seconds for 64 MiB): each size is deflated once.
  static std::map<std::size_t, std::string> deflated;
  std::string& once = deflated[size];
  if (once.empty()) {
    const std::string zeros(size, '\0');
    uLongf n = compressBound(static_cast<uLong>(size));
    once.assign(n + 1, '\0');
    once[0] = 1;
    compress2(reinterpret_cast<Bytef*>(once.data() + 1), &n, reinterpret_cast<const Bytef*>(zeros.data()),
              static_cast<uLong>(size), 9);
    once.resize(n + 1);
  }
  std::string bomb = once;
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
  int correctFailed = 0;  // correct logins refused or broken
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
      ++result.correctFailed;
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

// `clients` logins sent at once from 127.0.0.2, each on its own thread;
// how many got in.
int measureBurst(int clients) {
  auto server = startServer(ServerConfig{}.maxPendingLogins);
  ClientOptions o;
  o.port = server->port();
  o.password = "secret";
  o.filterSettings = settings();
  o.localAddress = "127.0.0.2";
  std::atomic<int> in{0};
  std::mutex mutex;
  std::map<std::string, int> failures;
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(clients));
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      while (!go) std::this_thread::yield();
      try {
        Client client;
        client.connect(o);
        ++in;
      } catch (const std::exception& e) {
        std::lock_guard lock(mutex);
        ++failures[e.what()];
      }
    });
  }
  const auto start = Clock::now();
  go = true;
  for (auto& t : threads) t.join();
  std::printf("  %d of %d logins sent at once from one address got in, in %.2f s\n", in.load(), clients,
              Seconds(Clock::now() - start).count());
  for (const auto& [text, count] : failures) std::printf("    %5d x %s\n", count, text.c_str());
  return in.load();
}

// Connections from 127.0.0.2 that never finish their handshake, in turn
// silent, after the greeting, and one byte short of a frame; held `hold`.
void holdHalfOpen(std::uint16_t port, int count, std::chrono::milliseconds hold, int readyPipe) {
  asio::io_context io;
  std::vector<std::unique_ptr<FrameChannel>> open;
  int held = 0;
  for (int i = 0; i < count; ++i) {
    try {
      asio::ip::tcp::socket socket(io);
      socket.open(asio::ip::tcp::v4());
      socket.bind({asio::ip::make_address("127.0.0.2"), 0});
      socket.connect({asio::ip::make_address("127.0.0.1"), port});
      auto c = std::make_unique<FrameChannel>(std::make_unique<Socket>(std::move(socket)), 64u << 20);
      switch (i % 3) {
        case 0: break;
        case 1: {
          sendHello(*c, makeFilters(defaultFilterIds(), settings()));
          break;
        }
        case 2: {
          const std::string bytes = header(16384) + std::string(16383, '\x01');
          c->socket().writeAll(bytes.data(), bytes.size());
          break;
        }
      }
      open.push_back(std::move(c));
      ++held;
    } catch (const std::exception&) {
    }
  }
  [[maybe_unused]] const ssize_t n = ::write(readyPipe, &held, sizeof held);
  ::close(readyPipe);
  std::this_thread::sleep_for(hold);
}

// The slowest of `logins` correct logins from 127.0.0.1 while `count`
// half-open connections from 127.0.0.2 are held; -1 when one failed.
double measureHalfOpen(int count, int logins) {
  int toChild[2], fromChild[2];
  if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    ::close(toChild[1]);
    ::close(fromChild[0]);
    std::uint16_t port = 0;
    if (::read(toChild[0], &port, sizeof port) == sizeof port) holdHalfOpen(port, count, 20000ms, fromChild[1]);
    _exit(0);
  }
  ::close(toChild[0]);
  ::close(fromChild[1]);
  auto server = startServer(ServerConfig{}.maxPendingLogins);
  const std::uint16_t port = server->port();
  ClientOptions good;
  good.port = port;
  good.password = "secret";
  good.filterSettings = settings();
  good.localAddress = "127.0.0.1";
  { Client warm; warm.connect(good); }
  if (::write(toChild[1], &port, sizeof port) != sizeof port) return -1;
  int held = 0;
  if (::read(fromChild[0], &held, sizeof held) != sizeof held) held = 0;
  for (auto limit = Clock::now() + 10s; server->pendingLoginCount() < static_cast<std::size_t>(held) && Clock::now() < limit;) {
    std::this_thread::sleep_for(1ms);
  }
  const long threads = statusKb("Threads");
  const std::size_t pending = server->pendingLoginCount();
  double slowest = 0;
  for (int i = 0; i < logins; ++i) {
    const auto start = Clock::now();
    try {
      Client client;
      client.connect(good);
    } catch (const std::exception& e) {
      std::printf("  a correct login failed: %s\n", e.what());
      slowest = -1;
      break;
    }
    slowest = std::max(slowest, Seconds(Clock::now() - start).count());
  }
  std::printf("  %d half-open connections held from one address (%zu logging in at the server, %ld server threads):"
              " slowest of %d correct logins from another address %.1f ms\n",
              held, pending, threads, logins, 1000 * slowest);
  ::kill(child, SIGTERM);
  waitpid(child, nullptr, 0);
  return held >= count ? slowest : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int connections = argc > 1 ? std::atoi(argv[1]) : 200;
  const int floodLogins = argc > 2 ? std::atoi(argv[2]) : 500;
  const int floodThreads = argc > 3 ? std::atoi(argv[3]) : 50;
  const int rounds = argc > 4 ? std::atoi(argv[4]) : 3;
  const int burst = argc > 5 ? std::atoi(argv[5]) : 1000;
  const int halfOpen = argc > 6 ? std::atoi(argv[6]) : 2000;
  std::printf("%d connections that never log in:\n", connections);
  const std::vector<long> growths = {measureMemory(connections, ServerConfig{}.maxPendingLogins, false),
                                     measureMemory(connections, static_cast<std::size_t>(connections), false),
                                     measureMemory(connections, static_cast<std::size_t>(connections), true)};
  const long growthKb = *std::max_element(growths.begin(), growths.end());
  const bool allRan = *std::min_element(growths.begin(), growths.end()) >= 0;
  std::vector<double> floodSeconds, medianMs, maxMs, cpu;
  bool everyRoundTimed = true;
  for (int round = 1; round <= rounds; ++round) {
    std::printf("Login flood, round %d:\n", round);
    const FloodRound r = measureLoginFlood(floodLogins, floodThreads);
    floodSeconds.push_back(r.floodSeconds);
    medianMs.push_back(r.medianMs);
    maxMs.push_back(r.maxMs);
    cpu.push_back(r.cpu);
    everyRoundTimed = everyRoundTimed && r.maxMs > 0 && r.correctFailed == 0;
  }
  using ostrel::bench::spreadOf;
  const auto f = spreadOf(floodSeconds), m = spreadOf(medianMs), x = spreadOf(maxMs), c = spreadOf(cpu);
  std::printf("Login flood over %d rounds, median (lowest..highest): flood %.1f s (%.1f..%.1f), CPU %.2f s "
              "(%.2f..%.2f); correct login median %.1f ms (%.1f..%.1f), slowest %.1f ms (%.1f..%.1f)\n",
              rounds, f.median, f.low, f.high, c.median, c.low, c.high, m.median, m.low, m.high, x.median, x.low,
              x.high);
  ostrel::bench::TableRow memory = ostrel::bench::memoryBoundRow(
      "hostile", "server RSS growth, " + std::to_string(connections) + " connections never logging in, largest of 3 runs",
      growthKb / 1024.0, 100);
  memory.met = memory.met && allRan;
  ostrel::bench::printTableRow(memory);
  // Each timed target is held to its bound in its worst round.
  ostrel::bench::TableRow login;
  login.benchmark = "hostile";
  login.figure = "slowest correct login during " + std::to_string(floodLogins) + " wrong ones, worst of " +
                 std::to_string(rounds) + " rounds (baseline: the bound)";
  login.value = ostrel::bench::durationText(x.high / 1000);
  login.baseline = "1 s (bound)";
  login.ratio = x.high / 1000;
  login.goal = "< 1 s";
  login.met = !maxMs.empty() && everyRoundTimed && x.high < 1000;
  ostrel::bench::printTableRow(login);

  std::vector<double> ins;
  for (int round = 1; round <= rounds; ++round) {
    std::printf("Burst of logins from one address, round %d:\n", round);
    ins.push_back(measureBurst(burst));
  }
  const auto b = spreadOf(ins);
  std::printf("Burst over %d rounds: logins in, median %.0f (%.0f..%.0f) of %d\n", rounds, b.median, b.low, b.high,
              burst);
  ostrel::bench::TableRow burstRow;
  burstRow.benchmark = "hostile";
  burstRow.figure = "logins in of " + std::to_string(burst) + " sent at once from one address, worst of " +
                    std::to_string(rounds) + " rounds (baseline: all)";
  burstRow.value = std::to_string(static_cast<int>(b.low));
  burstRow.baseline = std::to_string(burst) + " (all)";
  burstRow.ratio = burst > 0 ? b.low / burst : 0;
  burstRow.goal = "all";
  burstRow.met = !ins.empty() && static_cast<int>(b.low) == burst;
  ostrel::bench::printTableRow(burstRow);

  std::vector<double> slowest;
  bool everyRoundRan = true;
  for (int round = 1; round <= rounds; ++round) {
    std::printf("Half-open connections from one address, round %d:\n", round);
    const double s = measureHalfOpen(halfOpen, 20);
    everyRoundRan = everyRoundRan && s >= 0;
    if (s >= 0) slowest.push_back(1000 * s);
  }
  const auto h = spreadOf(slowest);
  if (!slowest.empty()) {
    std::printf("Half-open over %d rounds: slowest correct login, median %.1f ms (%.1f..%.1f)\n", rounds, h.median,
                h.low, h.high);
  }
  ostrel::bench::TableRow halfRow;
  halfRow.benchmark = "hostile";
  halfRow.figure = "slowest correct login while " + std::to_string(halfOpen) +
                   " half-open connections from another address are held, worst of " + std::to_string(rounds) +
                   " rounds (baseline: the bound)";
  halfRow.value = everyRoundRan ? ostrel::bench::durationText(h.high / 1000) : "failed";
  halfRow.baseline = "1 s (bound)";
  halfRow.ratio = h.high / 1000;
  halfRow.goal = "< 1 s";
  halfRow.met = everyRoundRan && !slowest.empty() && h.high < 1000;
  ostrel::bench::printTableRow(halfRow);
  return 0;
}
