// Logins per second and the drain of many disconnects on the shipped
// server program `ostrel`, as a site runs it (its login check, connect
// handler and session log, every transport filter on), beside Firebird's
// own server as Debian ships it, attached and detached by its client
// library on the same machine. Clients on loopback, in this process, with
// glibc's allocator as a user's program has it.
//
// Rounds, the two sides taking turns at going first: 8 clients logging in
// and out as fast as they can (100 logins each) against 8 Firebird clients
// attaching and detaching (SYSDBA over Srp, the client's defaults); one
// client alone (200 logins) against one Firebird client; then N sessions
// of ours opened and closed at once, timed until the server has moved
// every one into the history. Wall and CPU time (the clients' and the
// server process's) are printed per round with the median and the spread.
//
// The table's rows: our logins/s of 8 clients against the goal of 1,000/s
// and beside Firebird's attachments/s, one client's against Firebird's,
// and the drain against 1 s.
//
//   bench_logins [sessions=1000] [rounds=5]

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "bench/common/ContainerBench.h"
#include "bench/common/LibraryRows.h"
#include "bench/common/Rounds.h"
#include "bench/common/ServiceProcess.h"
#include "bench/common/TableRow.h"
#include "platform/db/SqlDataSet.h"
#include "platform/rpc/Client.h"
#include "tests/support/FirebirdServer.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestFirebird.h"

using namespace ostrel;
using namespace ostrel::bench;
namespace fs = std::filesystem;

namespace {

constexpr int kClients = 8;
constexpr int kEachOfMany = 100;
constexpr int kAlone = 200;

// `clients` threads each doing `login` `each` times; throws when one failed.
template <class Login>
Sample loginRound(int clients, int each, pid_t server, Login&& login) {
  std::atomic<int> failed{0};
  const Sample s = measure(
      [&] {
        std::vector<std::thread> threads;
        for (int c = 0; c < clients; ++c)
          threads.emplace_back([&] {
            for (int i = 0; i < each; ++i) {
              try {
                login();
              } catch (const std::exception& e) {
                if (failed++ == 0) std::printf("  a login failed: %s\n", e.what());
              }
            }
          });
        for (auto& t : threads) t.join();
      },
      server);
  if (failed > 0) throw std::runtime_error(std::to_string(failed.load()) + " logins failed");
  return s;
}

// Reads the session log from outside the server, as the monitor does.
class LogReader {
 public:
  explicit LogReader(const std::string& database) {
    conn_.setParam("Database", database);
    conn_.setParam("User_Name", "SYSDBA");
  }
  std::int64_t count(const std::string& sql) {
    db::SqlDataSet rows(&conn_);
    rows.setCommandText(sql);
    rows.open();
    const std::int64_t n = std::get<std::int64_t>(rows.rows().at(0).at(0));
    rows.close();
    conn_.close();
    return n;
  }

 private:
  db::SqlConnection conn_;
};

TableRow loginRow(std::string figure) {
  TableRow row;
  row.benchmark = "logins";
  row.figure = std::move(figure);
  return row;
}

}  // namespace

int main(int argc, char** argv) {
  const int sessions = argc > 1 ? std::stoi(argv[1]) : 1000;
  const int rounds = argc > 2 ? std::stoi(argv[2]) : kDefaultRounds;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  signal(SIGPIPE, SIG_IGN);
  try {
    if (!test::FirebirdServer::installed())
      throw std::runtime_error("no Firebird server program at " + test::FirebirdServer::binary());
    test::initTestFirebird();
    LibraryBench library("logins");
    prepareContainerLibrary(library);
    ServiceProcess ours(OSTREL_PROGRAM, library.appDir(), fs::path(library.appDir()));
    const std::uint16_t port = ours.port();
    // Firebird's packaged server with a database of its own.
    test::TempDir peerFolder("ostrel-bench-logins-peer");
    const fs::path peerDatabase = peerFolder.path() / "peer.fdb";
    fs::copy_file(fs::path(library.appDir()) / "db" / "blank.fdb", peerDatabase);
    test::letServerUserIn(peerFolder.path());
    test::FirebirdServer firebird(test::FirebirdServerSettings::Packaged);
    FetchOptions peerLogin;
    peerLogin.password = firebird.password();
    const std::string peerTarget = firebird.database(peerDatabase);

    const auto ourLogin = [&] {
      rpc::Client client;
      client.connect(benchClientOptions(port));
      client.close();
    };
    const auto theirLogin = [&] { bareAttachDetach(peerTarget, peerLogin); };
    LogReader log(library.appDir() + "db/servlog.fdb");
    loginRound(4, 20, ours.pid(), ourLogin);  // warm-up of both
    loginRound(4, 20, firebird.pid(), theirLogin);

    std::printf("ostrel pid %d port %u (all filters); Firebird pid %d port %d, Debian's packaged %s\n"
                "rounds: %d; drain of %d sessions\n",
                static_cast<int>(ours.pid()), port, static_cast<int>(firebird.pid()), firebird.port(),
                test::FirebirdServer::kPackagedConf, rounds, sessions);
    std::printf("\n%d clients, %d logins each:\n", kClients, kEachOfMany);
    const auto [many, peerMany] = alternate(
        rounds, "ours", [&] { return loginRound(kClients, kEachOfMany, ours.pid(), ourLogin); }, "Firebird",
        [&] { return loginRound(kClients, kEachOfMany, firebird.pid(), theirLogin); });
    printSide(many, kClients * kEachOfMany, "logins/s");
    printSide(peerMany, kClients * kEachOfMany, "attachments/s");
    printRatio(many, peerMany);
    std::printf("\none client, %d logins:\n", kAlone);
    const auto [alone, peerAlone] = alternate(
        rounds, "ours", [&] { return loginRound(1, kAlone, ours.pid(), ourLogin); }, "Firebird",
        [&] { return loginRound(1, kAlone, firebird.pid(), theirLogin); });
    printSide(alone, kAlone, "logins/s");
    printSide(peerAlone, kAlone, "attachments/s");
    printRatio(alone, peerAlone);

    std::vector<double> drain;
    for (int round = 1; round <= rounds; ++round) {
      // N sessions open at once, then closed at once.
      std::vector<std::unique_ptr<rpc::Client>> open(static_cast<std::size_t>(sessions));
      {
        std::vector<std::thread> threads;
        for (int c = 0; c < kClients; ++c)
          threads.emplace_back([&, c] {
            for (std::size_t i = c; i < open.size(); i += kClients) {
              open[i] = std::make_unique<rpc::Client>();
              open[i]->connect(benchClientOptions(port));
            }
          });
        for (auto& t : threads) t.join();
      }
      const Sample drained = measure(
          [&] {
            std::vector<std::thread> threads;
            for (int c = 0; c < kClients; ++c)
              threads.emplace_back([&, c] {
                for (std::size_t i = c; i < open.size(); i += kClients) open[i]->close();
              });
            for (auto& t : threads) t.join();
            // Drained when every session's row has left SESSIONS.
            while (log.count("SELECT COUNT(*) FROM SESSIONS") != 0)
              std::this_thread::sleep_for(std::chrono::milliseconds(2));
          },
          ours.pid());
      drain.push_back(drained.wall);
      std::printf("round %d: %d disconnects drained in %.3f s (CPU %.2f s)\n", round, sessions, drained.wall,
                  drained.cpu);
    }
    const Spread d = spreadOf(drain);
    std::printf("drain of %d disconnects: median %.3f s (%.3f to %.3f)\n", sessions, d.median, d.low, d.high);

    const auto rateRow = [&](const Side& a, const Side& b, int logins, const std::string& figure, bool goal) {
      const Spread ours = spreadOf(a.walls()), theirs = spreadOf(b.walls());
      const double rate = logins / ours.median, peerRate = logins / theirs.median;
      TableRow row = loginRow(figure);
      char spread[64];
      std::snprintf(spread, sizeof spread, " (%.0f..%.0f)", logins / ours.high, logins / ours.low);
      row.value = withUnit(rate, "/s", 0) + spread;
      row.baseline = withUnit(peerRate, "/s", 0) + " (Firebird attach/detach)";
      const Spread share = wallRatio(b, a);  // Firebird's time over ours: our rate over Firebird's
      row.ratio = share.median;
      row.ratioSpread = share;
      if (goal) {
        row.goal = ">= 1000 /s and >= 1.00x";
        row.met = rate >= 1000 && share.median >= 1;
      } else {
        row.goal = ratioGoal(">=", 1);
        row.met = share.median >= 1;
      }
      printTableRow(row);
    };
    rateRow(many, peerMany, kClients * kEachOfMany, "logins/s, 8 clients, shipped ostrel, all filters", true);
    rateRow(alone, peerAlone, kAlone, "logins/s, 1 client, shipped ostrel, all filters", false);
    printTableRow(pairedCpuRow("logins", "CPU of 800 logins, 8 clients (clients + server)", many, peerMany, 1.0));
    TableRow drained = loginRow(std::to_string(sessions) + " disconnects drained (baseline: the bound)");
    drained.value = durationText(d.median);
    drained.baseline = "1 s (bound)";
    drained.ratio = d.median;
    drained.goal = "< 1 s";
    drained.met = d.median < 1;
    printTableRow(drained);
    ours.stop();
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_logins: %s\n", e.what());
    return 1;
  }
}
