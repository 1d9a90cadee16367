// The real server's memory per session: the container with its login check
// and session log, every filter on, the clients in a child process so that
// only the server's memory counts.
//
// Steps, each followed by the server's RSS and the CPU time it spent on the
// step: idle; N sessions logged in; each has run one query and left it
// open, unfetched; each has fetched 1,000 rows; all closed. The steps repeat for several rounds on the
// same server (the medians and spread of the per-session figures are
// printed); after the last, the RSS 5 s on and after the housekeeping tick
// that follows, and the clients' own CPU time.
//
// The table's rows: the memory per session of the step that costs the
// most (the median over the rounds, with its spread) against the 1.3 MB
// set for it, and the RSS after the tick against the idle figure (goal:
// within 64 MB of it). A query left open and unfetched holds a Firebird
// attachment; the server holds at most kMaxOpenClientQueries of them, and
// the sessions past that bound get its error at their fetch.
//
//   bench_sessions [sessions=1000] [rounds=3]

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/ContainerBench.h"
#include "bench/common/LibraryRows.h"
#include "bench/common/Rounds.h"
#include "bench/common/TableRow.h"
#include "platform/rpc/Client.h"
#include "platform/service/AllocatorTuning.h"
#include "platform/service/FileLimit.h"
#include "server/container/ServerContainerUnit1.h"
#include "server/core/AccountRegistry.h"
#include "server/core/Secrets.h"
#include "server/core/ServerGlobals.h"
#include "server/methods/ServerMethodsUnit1.h"

using namespace ostrel;
using namespace ostrel::bench;
using namespace std::chrono_literals;

namespace {


// The child's side: steps announced to the parent by one byte each on
// `ready`, each waited for by one byte on `go`.
void clients(std::uint16_t port, int ready, int go, int sessions, int rounds) {
  auto step = [&] {
    char c = 1;
    if (::write(ready, &c, 1) != 1 || ::read(go, &c, 1) != 1) _exit(1);
  };
  const rpc::ClientOptions o = benchClientOptions(port);
  for (int round = 0; round < rounds; ++round) {
    std::vector<std::unique_ptr<rpc::Client>> open;
    for (int i = 0; i < sessions; ++i) {
      open.push_back(std::make_unique<rpc::Client>());
      open.back()->connect(o);
    }
    step();
    for (auto& c : open) c->call("ExecSQL", {rpc::Arg::text("SELECT COUNT(*) FROM LIBRARY")});
    step();
    for (auto& c : open) {
      c->call("ExecSQL", {rpc::Arg::text(std::string(kSelect) + " ROWS 1000")});
      c->fetchProvider("DataSetProvider1");
    }
    step();
    for (auto& c : open) c->close();
    open.clear();
    step();
  }
}



}  // namespace

int main(int argc, char** argv) {
  const int sessions = argc > 1 ? std::stoi(argv[1]) : 1000;
  const int rounds = argc > 2 ? std::stoi(argv[2]) : 3;
  service::tuneAllocatorForServer();
  service::raiseOpenFileLimit();
  try {
    LibraryBench library("sessions");
    prepareContainerLibrary(library);

    int toParent[2], toChild[2], portPipe[2];
    if (::pipe(toParent) != 0 || ::pipe(toChild) != 0 || ::pipe(portPipe) != 0) return 1;
    const pid_t child = fork();
    if (child == 0) {
      std::uint16_t port = 0;
      if (::read(portPipe[0], &port, sizeof port) != sizeof port) _exit(1);
      try {
        clients(port, toParent[1], toChild[0], sessions, rounds);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "clients: %s\n", e.what());
        _exit(1);
      }
      _exit(0);
    }

    const auto container = startBenchContainer();
    container::TLibServer& server = *container;
    std::this_thread::sleep_for(500ms);
    const long idle = statusKb("VmRSS");
    std::printf("sessions: %d, rounds: %d, all filters; server in this process, clients in a child\nidle: %.1f MB\n",
                sessions, rounds, idle / 1024.0);
    const std::uint16_t port = server.port();
    if (::write(portPipe[1], &port, sizeof port) != sizeof port) return 1;

    // Per step: the RSS above idle per session, over all rounds.
    std::vector<std::vector<double>> perSession(4);
    std::vector<double> perQuery;  // KB per open query, over all rounds
    long loggedIn = idle;
    double cpu0 = processCpuSeconds();
    auto waitStep = [&](int index, const char* what) {
      char c = 0;
      if (::read(toParent[0], &c, 1) != 1) throw std::runtime_error("the clients stopped");
      const long now = statusKb("VmRSS");
      const double cpu = processCpuSeconds() - cpu0;
      perSession[static_cast<std::size_t>(index)].push_back(static_cast<double>(now - idle) / sessions);
      // What each open query adds to a logged-in session.
      const std::size_t queries = methods::openClientQueries().inUse();
      if (index == 1 && queries > 0) perQuery.push_back(static_cast<double>(now - loggedIn) / queries);
      if (index == 0) loggedIn = now;
      std::printf("  %-26s RSS %7.1f MB, %6.0f KB per session, threads %ld, open queries %zu, server CPU %.2f s\n",
                  what, now / 1024.0, perSession[static_cast<std::size_t>(index)].back(), statusKb("Threads"),
                  methods::openClientQueries().inUse(), cpu);
      cpu0 = processCpuSeconds();
      if (::write(toChild[1], &c, 1) != 1) throw std::runtime_error("the clients stopped");
    };
    const char* const steps[] = {"logged in:", "a query open, unfetched:", "after a 1,000-row fetch:", "closed:"};
    for (int round = 1; round <= rounds; ++round) {
      std::printf("round %d:\n", round);
      for (int step = 0; step < 4; ++step) waitStep(step, steps[step]);
    }
    waitpid(child, nullptr, 0);
    std::printf("KB per session over %d rounds, median (lowest..highest):\n", rounds);
    for (int step = 0; step < 4; ++step) {
      const Spread k = spreadOf(perSession[static_cast<std::size_t>(step)]);
      std::printf("  %-26s %6.0f KB (%.0f..%.0f)\n", steps[step], k.median, k.low, k.high);
    }
    const Spread q = spreadOf(perQuery);
    std::printf("each open query held: %.0f KB (%.0f..%.0f); the server holds at most %zu open\n", q.median, q.low,
                q.high, methods::kMaxOpenClientQueries);
    std::printf("clients' CPU (child process, all rounds): %.2f s\n", childrenCpuSeconds());
    std::this_thread::sleep_for(5s);
    std::printf("5 s after the close:          RSS %7.1f MB (idle + %.1f MB)\n", statusKb("VmRSS") / 1024.0,
                (statusKb("VmRSS") - idle) / 1024.0);
    server.Timer1Timer();  // the housekeeping tick that follows
    const long afterTick = statusKb("VmRSS");
    std::printf("after the next tick:          RSS %7.1f MB (idle + %.1f MB)\n", afterTick / 1024.0,
                (afterTick - idle) / 1024.0);
    if (std::getenv("OSTREL_BENCH_MAPS") != nullptr) {
      // Where the memory still held lies: every mapping of 2 MB or more.
      std::ifstream maps("/proc/self/smaps");
      std::string line, name;
      while (std::getline(maps, line)) {
        const auto space = line.find(' ');
        const bool header = space != std::string::npos && line.size() > space + 4 &&
                            (line[space + 4] == 'p' || line[space + 4] == 's');
        if (header) {
          name = line;
        } else if (line.rfind("Rss:", 0) == 0) {
          const long kb = std::stol(line.substr(4));
          if (kb >= 2048) std::printf("  %6ld KB  %s\n", kb, name.c_str());
        }
      }
    }
    // The headline is the step that costs the most: a session holds the
    // most while its query is open and unfetched, and the open cursors of
    // the process are bounded for that reason.
    int worst = 0;
    for (int step = 1; step < 3; ++step)
      if (spreadOf(perSession[static_cast<std::size_t>(step)]).median >
          spreadOf(perSession[static_cast<std::size_t>(worst)]).median)
        worst = step;
    const Spread worstKb = spreadOf(perSession[static_cast<std::size_t>(worst)]);
    std::string stepName = steps[worst];
    stepName.pop_back();  // its colon
    TableRow perStep;
    perStep.benchmark = "sessions";
    perStep.figure = "memory per session, worst step (" + stepName + "), " + std::to_string(sessions) +
                     " sessions, at most " + std::to_string(methods::kMaxOpenClientQueries) +
                     " queries open (baseline: the bound)";
    perStep.value = withUnit(worstKb.median / 1024, "MB", 2);
    perStep.baseline = "1.30 MB (bound)";
    perStep.ratio = worstKb.median / 1024 / 1.3;
    perStep.ratioSpread = Spread{perStep.ratio, worstKb.low / 1024 / 1.3, worstKb.high / 1024 / 1.3};
    perStep.goal = "<= 1.3 MB";
    perStep.met = worstKb.median / 1024 <= 1.3;
    printTableRow(perStep);
    TableRow back;
    back.benchmark = "sessions";
    back.figure = "server RSS after the sessions closed and the next tick (baseline: idle)";
    back.value = withUnit(afterTick / 1024.0, "MB");
    back.baseline = withUnit(idle / 1024.0, "MB") + " (idle)";
    back.ratio = static_cast<double>(afterTick) / static_cast<double>(idle);
    back.goal = "<= idle + 64 MB";
    back.met = afterTick - idle <= 64 * 1024;
    printTableRow(back);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_sessions: %s\n", e.what());
    return 1;
  }
}
