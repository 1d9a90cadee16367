// Memory per session of the shipped server program `ostrel` while each
// session holds a real result set open, beside Firebird's own server as
// Debian ships it holding the same result sets for as many attachments.
//
// N sessions log in from several client addresses (127.0.0.2 and on, as
// many sessions from each as the server lets one address hold queries);
// each runs the 100,000-row select (with its text blob) and leaves it open,
// unread; then reads its first batch and stops reading (the rest of the
// fetch waits in the server and the sockets, as with a slow client); then
// reads the rest and closes. After each step the server's RSS and CPU are
// read from /proc. Firebird: the same number of attachments over TCP, each
// opening the same select, then reading its first 2,000 rows, then closing;
// its server process's RSS after each step. Then the RSS of both 2 s after
// the close (no housekeeping tick of ours runs in that time: the shipped
// tick is 30 s).
//
// The table's rows: our memory per session with the query open against the
// 1.3 MB set for it (Firebird's figure beside it), with the query partly
// fetched against Firebird's (goal: not above it), and our RSS after the
// close against the idle figure (goal: within 64 MB of it).
//
//   bench_sessions [sessions=240] [rounds=3] [addresses=4]

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/ContainerBench.h"
#include "bench/common/LibraryRows.h"
#include "bench/common/Rounds.h"
#include "bench/common/ServiceProcess.h"
#include "bench/common/TableRow.h"
#include "bench/sessions/PeerCursors.h"
#include "platform/rpc/Client.h"
#include "platform/service/FileLimit.h"
#include "tests/support/FirebirdServer.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestFirebird.h"

using namespace ostrel;
using namespace ostrel::bench;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

enum Step { kLoggedIn, kQueryOpen, kPartlyFetched, kClosed, kSteps };
const char* const kStepNames[kSteps] = {"logged in", "a 100,000-row query open, unread",
                                        "first batch read, the rest waiting", "closed"};

// The sessions' threads meet the measuring thread after each step: all
// arrive, the measurement is taken, then all go on.
struct Steps {
  explicit Steps(int sessions) {
    for (int s = 0; s < kSteps; ++s) {
      arrived.push_back(std::make_unique<std::latch>(sessions));
      go.push_back(std::make_unique<std::latch>(1));
    }
  }
  void reach(Step s) {
    arrived[s]->count_down();
    go[s]->wait();
  }
  std::vector<std::unique_ptr<std::latch>> arrived, go;
};

struct Counts {
  std::atomic<int> queries{0}, refused{0}, failed{0};
};

// One session of ours through the steps.
void session(std::uint16_t port, const std::string& address, Steps& steps, Counts& counts) {
  rpc::ClientOptions o = benchClientOptions(port);
  o.localAddress = address;
  rpc::Client client;
  bool reached[kSteps] = {};
  const auto reach = [&](Step s) {
    reached[s] = true;
    steps.reach(s);
  };
  try {
    client.connect(o);
    reach(kLoggedIn);
    client.call("ExecSQL", {rpc::Arg::text(kSelect)});
    reach(kQueryOpen);
    bool first = true;
    try {
      client.fetchProvider("DataSetProvider1", [&](data::DataPacket&) {
        if (first) {
          first = false;
          ++counts.queries;
          reach(kPartlyFetched);
        }
      });
    } catch (const rpc::RemoteError&) {
      ++counts.refused;  // the open-query bounds: the statement did not run
    }
    if (!reached[kPartlyFetched]) reach(kPartlyFetched);
    client.close();
  } catch (const std::exception& e) {
    if (counts.failed++ == 0) std::printf("  a session failed: %s\n", e.what());
  }
  for (int s = 0; s < kSteps; ++s)
    if (!reached[s]) steps.reach(static_cast<Step>(s));
}

long rssKb(pid_t pid) { return statusKbOf(pid, "VmRSS"); }

}  // namespace

int main(int argc, char** argv) {
  const int sessions = argc > 1 ? std::stoi(argv[1]) : 240;
  const int rounds = argc > 2 ? std::stoi(argv[2]) : 3;
  const int addresses = argc > 3 ? std::stoi(argv[3]) : 4;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  signal(SIGPIPE, SIG_IGN);
  service::raiseOpenFileLimit();
  try {
    if (!test::FirebirdServer::installed())
      throw std::runtime_error("no Firebird server program at " + test::FirebirdServer::binary());
    test::initTestFirebird();
    LibraryBench library("sessions");
    prepareContainerLibrary(library);
    test::TempDir peerFolder("ostrel-bench-sessions-peer");
    const fs::path peerDatabase = peerFolder.path() / "peer.fdb";
    fs::copy_file(library.database(), peerDatabase);
    test::letServerUserIn(peerFolder.path());
    test::FirebirdServer firebird(test::FirebirdServerSettings::Packaged);
    ServiceProcess ours(OSTREL_PROGRAM, library.appDir(), fs::path(library.appDir()));
    std::this_thread::sleep_for(500ms);
    const long idle = rssKb(ours.pid()), peerIdle = rssKb(firebird.pid());
    std::printf("sessions: %d from %d addresses, rounds: %d; ostrel pid %d (all filters), idle %.1f MB; "
                "Firebird pid %d (Debian's packaged settings), idle %.1f MB\n",
                sessions, addresses, rounds, static_cast<int>(ours.pid()), idle / 1024.0,
                static_cast<int>(firebird.pid()), peerIdle / 1024.0);

    std::vector<double> oursOpen, oursPartly, peerOpen, peerPartly, afterClose;
    for (int round = 1; round <= rounds; ++round) {
      std::printf("round %d, ours:\n", round);
      Steps steps(sessions);
      Counts counts;
      std::vector<std::thread> threads;
      for (int i = 0; i < sessions; ++i)
        threads.emplace_back(session, ours.port(), "127.0.0." + std::to_string(2 + i % addresses), std::ref(steps),
                             std::ref(counts));
      long rss[kSteps] = {};
      double cpu0 = cpuSecondsOf(ours.pid());
      for (int s = 0; s < kSteps; ++s) {
        steps.arrived[s]->wait();
        if (s == kClosed) std::this_thread::sleep_for(2s);
        rss[s] = rssKb(ours.pid());
        std::printf("  %-36s RSS %7.1f MB, CPU %.2f s%s\n", kStepNames[s], rss[s] / 1024.0,
                    cpuSecondsOf(ours.pid()) - cpu0, s == kClosed ? " (2 s after)" : "");
        cpu0 = cpuSecondsOf(ours.pid());
        steps.go[s]->count_down();
      }
      for (auto& t : threads) t.join();
      const int holding = counts.queries.load();
      std::printf("  queries held: %d, refused by the open-query bounds: %d, failed sessions: %d\n", holding,
                  counts.refused.load(), counts.failed.load());
      if (holding == 0) throw std::runtime_error("no session could hold a query open");
      // What a session holding a query costs: the RSS above idle, less
      // what the sessions without one hold for their login alone.
      const double loginKb = static_cast<double>(rss[kLoggedIn] - idle) / sessions;
      const auto perHolder = [&](Step s) {
        return (static_cast<double>(rss[s] - idle) - loginKb * (sessions - holding)) / holding;
      };
      oursOpen.push_back(perHolder(kQueryOpen));
      oursPartly.push_back(perHolder(kPartlyFetched));
      afterClose.push_back(static_cast<double>(rss[kClosed]));
      std::printf("  per session: logged in %.0f KB, query open %.0f KB, partly fetched %.0f KB\n", loginKb,
                  oursOpen.back(), oursPartly.back());

      std::printf("round %d, Firebird (%d attachments):\n", round, counts.queries.load());
      {
        const int n = counts.queries.load();
        const long start = rssKb(firebird.pid());
        PeerCursors cursors(firebird.database(peerDatabase), firebird.password(), n);
        cursors.open(kSelect);
        const long open = rssKb(firebird.pid());
        cursors.fetch(2000);
        const long partly = rssKb(firebird.pid());
        cursors.close();
        std::this_thread::sleep_for(2s);
        const long closed = rssKb(firebird.pid());
        peerOpen.push_back(static_cast<double>(open - start) / n);
        peerPartly.push_back(static_cast<double>(partly - start) / n);
        std::printf("  query open %.1f MB (%.0f KB each), 2,000 rows read %.1f MB (%.0f KB each), "
                    "2 s after the close %.1f MB\n",
                    open / 1024.0, peerOpen.back(), partly / 1024.0, peerPartly.back(), closed / 1024.0);
      }
    }
    const Spread o = spreadOf(oursOpen), p = spreadOf(oursPartly), fo = spreadOf(peerOpen),
                 fp = spreadOf(peerPartly), ac = spreadOf(afterClose);
    std::printf("KB per session over %d rounds, median (lowest..highest):\n"
                "  query open:     ours %.0f (%.0f..%.0f), Firebird %.0f (%.0f..%.0f)\n"
                "  partly fetched: ours %.0f (%.0f..%.0f), Firebird %.0f (%.0f..%.0f)\n",
                rounds, o.median, o.low, o.high, fo.median, fo.low, fo.high, p.median, p.low, p.high, fp.median,
                fp.low, fp.high);

    TableRow open;
    open.benchmark = "sessions";
    open.figure = "memory per session holding an open 100,000-row query, " + std::to_string(addresses) +
                  " addresses (baseline: the bound; Firebird " + withUnit(fo.median / 1024, "MB", 2) + ")";
    open.value = withUnit(o.median / 1024, "MB", 2);
    open.baseline = "1.30 MB (bound)";
    open.ratio = o.median / 1024 / 1.3;
    open.ratioSpread = Spread{open.ratio, o.low / 1024 / 1.3, o.high / 1024 / 1.3};
    open.goal = "<= 1.3 MB";
    open.met = o.median / 1024 <= 1.3;
    printTableRow(open);
    TableRow partly;
    partly.benchmark = "sessions";
    partly.figure = "memory per session, query partly fetched";
    partly.value = withUnit(p.median / 1024, "MB", 2);
    partly.baseline = withUnit(fp.median / 1024, "MB", 2) + " (Firebird, 2,000 rows read)";
    partly.ratio = fp.median > 0 ? p.median / fp.median : 0;
    partly.goal = ratioGoal("<=", 1);
    partly.met = fp.median > 0 && p.median <= fp.median;
    printTableRow(partly);
    TableRow back;
    back.benchmark = "sessions";
    back.figure = "server RSS 2 s after the sessions closed, no tick (baseline: idle)";
    back.value = withUnit(ac.median / 1024.0, "MB");
    back.baseline = withUnit(idle / 1024.0, "MB") + " (idle)";
    back.ratio = ac.median / static_cast<double>(idle);
    back.goal = "<= idle + 64 MB";
    back.met = ac.median - static_cast<double>(idle) <= 64 * 1024;
    printTableRow(back);
    ours.stop();
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_sessions: %s\n", e.what());
    return 1;
  }
}
