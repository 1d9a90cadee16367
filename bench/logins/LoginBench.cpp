// Logins per second and the drain of many disconnects on the real server:
// the container with its login check, connect handler and session log,
// every transport filter on, clients on loopback.
//
// Rounds: 8 clients logging in and out as fast as they can (800 logins),
// one client alone (200 logins), then N sessions opened and closed at
// once, timed until the server has moved every one into the history. Each
// figure is printed per round with the median, the spread and the
// process's CPU time beside the wall time.
//
// The table's rows hold the logins/s of 8 clients against 1,000/s and the
// drain against 1 s, the goals set for them (there is no baseline to run
// beside them: Firebird's server took 99 and 189 attachments/s).
//
//   bench_logins [sessions=1000] [rounds=5]

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "bench/common/ContainerBench.h"
#include "bench/common/LibraryRows.h"
#include "bench/common/Rounds.h"
#include "bench/common/TableRow.h"
#include "platform/db/SqlDataSet.h"
#include "platform/rpc/Client.h"
#include "platform/service/AllocatorTuning.h"
#include "server/container/ServerContainerUnit1.h"
#include "server/core/AccountRegistry.h"
#include "server/core/Secrets.h"
#include "server/core/ServerGlobals.h"

using namespace ostrel;
using namespace ostrel::bench;

namespace {

rpc::ClientOptions clientOptions(std::uint16_t port) { return benchClientOptions(port); }

// `clients` threads each logging in and out `each` times; logins per second.
double loginRate(std::uint16_t port, int clients, int each) {
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  const double wall = measure([&] {
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&] {
        for (int i = 0; i < each; ++i) {
          try {
            rpc::Client client;
            client.connect(clientOptions(port));
            client.close();
          } catch (const std::exception&) {
            ++failed;
          }
        }
      });
    }
    for (auto& t : threads) t.join();
  }).wall;
  if (failed > 0) std::printf("  (%d logins failed)\n", failed.load());
  return clients * each / wall;
}

// Reads the session log from outside the server, as the monitor does.
class LogReader {
 public:
  explicit LogReader(const std::string& database) {
    conn_.setParam("Database", database);
    conn_.setParam("User_Name", "SYSDBA");
  }
  std::vector<data::Row> query(const std::string& sql) {
    db::SqlDataSet rows(&conn_);
    rows.setCommandText(sql);
    rows.open();
    std::vector<data::Row> result = rows.rows();
    rows.close();
    return result;
  }

 private:
  db::SqlConnection conn_;
};

}  // namespace

int main(int argc, char** argv) {
  const int sessions = argc > 1 ? std::stoi(argv[1]) : 1000;
  const int rounds = argc > 2 ? std::stoi(argv[2]) : kDefaultRounds;
  service::tuneAllocatorForServer();
  try {
    LibraryBench library("logins");
    prepareContainerLibrary(library);
    const auto container = startBenchContainer();
    container::TLibServer& server = *container;
    const std::uint16_t port = server.port();
    LogReader log(library.appDir() + "db/servlog.fdb");
    loginRate(port, 4, 20);  // warm-up

    std::vector<double> parallel, single, drain;
    std::printf("rounds: %d; drain of %d sessions\n", rounds, sessions);
    for (int round = 1; round <= rounds; ++round) {
      // Alternate which measurement goes first.
      const bool parallelFirst = round % 2 == 1;
      double cpu0 = processCpuSeconds();
      double p = 0, s = 0;
      if (parallelFirst) p = loginRate(port, 8, 100);
      s = loginRate(port, 1, 200);
      if (!parallelFirst) p = loginRate(port, 8, 100);
      const double cpuLogins = processCpuSeconds() - cpu0;

      // N sessions open at once, then closed at once.
      std::vector<std::unique_ptr<rpc::Client>> open(static_cast<std::size_t>(sessions));
      {
        std::vector<std::thread> threads;
        for (int c = 0; c < 8; ++c)
          threads.emplace_back([&, c] {
            for (std::size_t i = c; i < open.size(); i += 8) {
              open[i] = std::make_unique<rpc::Client>();
              open[i]->connect(clientOptions(port));
            }
          });
        for (auto& t : threads) t.join();
      }
      const Sample drained = measure([&] {
        std::vector<std::thread> threads;
        for (int c = 0; c < 8; ++c)
          threads.emplace_back([&, c] {
            for (std::size_t i = c; i < open.size(); i += 8) open[i]->close();
          });
        for (auto& t : threads) t.join();
        // Drained when every session's row has left SESSIONS.
        for (;;) {
          const auto rows = log.query("SELECT COUNT(*) FROM SESSIONS");
          if (std::get<std::int64_t>(rows.at(0).at(0)) == 0) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
      });
      const double d = drained.wall;
      const double cpuDrain = drained.cpu;
      parallel.push_back(p);
      single.push_back(s);
      drain.push_back(d);
      std::printf("round %d: 8 clients %.0f logins/s, 1 client %.0f logins/s (CPU %.2f s for 1,000 logins); "
                  "%d disconnects drained in %.3f s (CPU %.2f s)\n",
                  round, p, s, cpuLogins, sessions, d, cpuDrain);
    }
    const Spread p = spreadOf(parallel), s = spreadOf(single), d = spreadOf(drain);
    std::printf("8 clients: median %.0f logins/s (%.0f to %.0f)\n", p.median, p.low, p.high);
    std::printf("1 client:  median %.0f logins/s (%.0f to %.0f)\n", s.median, s.low, s.high);
    std::printf("drain of %d disconnects: median %.3f s (%.3f to %.3f)\n", sessions, d.median, d.low, d.high);
    TableRow rate;
    rate.benchmark = "logins";
    rate.figure = "logins/s, 8 clients, all filters (baseline: the goal)";
    rate.value = withUnit(p.median, "/s", 0);
    rate.baseline = "1000 /s (goal)";
    rate.ratio = p.median / 1000;
    rate.goal = ">= 1000 /s";
    rate.met = p.median >= 1000;
    printTableRow(rate);
    TableRow drained;
    drained.benchmark = "logins";
    drained.figure = std::to_string(sessions) + " disconnects drained (baseline: the bound)";
    drained.value = durationText(d.median);
    drained.baseline = "1 s (bound)";
    drained.ratio = d.median;
    drained.goal = "< 1 s";
    drained.met = d.median < 1;
    printTableRow(drained);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_logins: %s\n", e.what());
    return 1;
  }
}
