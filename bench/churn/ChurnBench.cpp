// Churn against the real server program: many clients log in, call, fetch
// and drop their sessions, half cleanly and half by closing the socket in
// the middle of a call, for a while, against one `ostrel` started as a
// child process on a program folder of its own, while backups and
// restores of the library are requested now and then. Afterwards:
//
//  - every session the server accepted has exactly one row in LOG and
//    none is left in SESSIONS: the session ids the clients were given (and
//    every id seen in SESSIONS while the churn ran) are checked against the
//    session log once the server was stopped cleanly (SIGTERM) after all of
//    its sessions had ended;
//  - the server's threads, descriptors and memory are back within bounds
//    of the idle figures, both measured once the sessions had ended and
//    housekeeping ticks had run (the tick joins ended connection threads,
//    detaches idle database attachments and gives freed memory back).
//
// The idle figures are taken after one client alone has run the same loop
// for a few seconds (which warms up every path and gives the baseline of
// the sessions-per-second figure). The housekeeping period is set to 1 s
// (OSTREL_HOUSEKEEPING_MS) so that ticks follow the churn closely.
//
// Prints the figures and rows of the shared results table; exits non-zero,
// saying why, when an invariant fails.
//
// With several rounds, the churn runs that many times on the same server
// and the figures are printed after each.
//
//   bench_churn [seconds=60] [clients=500] [rounds=1]

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/churn/BackupRequester.h"
#include "bench/churn/CancelProbe.h"
#include "bench/churn/ChurnClient.h"
#include "bench/churn/ChurnFolder.h"
#include "bench/churn/ChurnWatch.h"
#include "bench/common/ServiceProcess.h"
#include "bench/churn/SessionLogReader.h"
#include "bench/common/Rounds.h"
#include "bench/common/TableRow.h"
#include "platform/service/FileLimit.h"
#include "server/core/Secrets.h"
#include "server/core/ServerGlobals.h"

using namespace ostrel;
using namespace ostrel::bench;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds kTick{1000};
constexpr int kClientsPerProcess = 50;
constexpr int kLibraryRows = 20000;
// Far more than the socket buffers hold, so that a download is cut off
// while the server is still sending.
constexpr std::uint64_t kLargeFileBytes = 8u << 20;

// The bounds on the figures after the churn, above the idle ones.
constexpr long kThreadsAboveIdle = 4;
constexpr long kDescriptorsAboveIdle = 8;
// A sanitized server holds freed memory in its quarantine a while and keeps
// the shadow of every page its heap touched, so its bound is wider; its
// leaks are the leak checker's at its clean stop.
constexpr long kRssAboveIdleKb = (OSTREL_SANITIZED ? 160 : 64) * 1024;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void printFigures(const char* what, const ProcessFigures& f) {
  std::printf("  %-34s threads %4ld, descriptors %5ld, RSS %7.1f MB\n", what, f.threads, f.descriptors,
              f.rssKb / 1024.0);
}

// Waits until SESSIONS is empty (at most two minutes), then for two
// housekeeping periods and a half: at least one whole tick runs after the
// last session ended. False when sessions stayed.
bool settle(const SessionLogReader& log) {
  const auto guard = Clock::now() + std::chrono::minutes(2);
  bool empty = false;
  while (!(empty = log.openSessions().empty()) && Clock::now() < guard)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::this_thread::sleep_for(2 * kTick + kTick / 2);
  return empty;
}

// The client processes of one round: `clients` loops in processes of up
// to kClientsPerProcess each, forked before this process starts threads of
// its own for the round (a child must not inherit a lock held by one).
struct ClientProcess {
  pid_t pid;
  fs::path tallyFile;
};

std::vector<ClientProcess> startClients(const ChurnPlan& plan, int clients, const fs::path& work) {
  std::vector<ClientProcess> children;
  for (int first = 0; first < clients; first += kClientsPerProcess) {
    const int count = std::min(kClientsPerProcess, clients - first);
    const fs::path file = work / ("clients-" + std::to_string(first) + ".txt");
    const pid_t pid = fork();
    if (pid == 0) {
      try {
        runChurnClients(plan, count, 1000 + static_cast<unsigned>(first)).writeTo(file.string());
      } catch (const std::exception& e) {
        std::fprintf(stderr, "clients: %s\n", e.what());
        _exit(1);
      }
      _exit(0);
    }
    if (pid < 0) throw std::runtime_error("fork failed");
    children.push_back({pid, file});
  }
  return children;
}

// Waits for the client processes and adds their tallies up. One that does
// not end within five minutes of the plan's end is killed; it and one that
// failed are counted in `lostProcesses`.
ChurnTally waitForClients(const std::vector<ClientProcess>& children, const ChurnPlan& plan, int& lostProcesses) {
  ChurnTally all;
  const auto guard = plan.end + std::chrono::minutes(5);
  for (const ClientProcess& child : children) {
    int status = 0;
    while (::waitpid(child.pid, &status, WNOHANG) == 0) {
      if (Clock::now() > guard) {
        ::kill(child.pid, SIGKILL);
        ::waitpid(child.pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      all.add(ChurnTally::readFrom(child.tallyFile.string()));
    } else {
      ++lostProcesses;
    }
  }
  return all;
}

void printTally(const ChurnTally& t, double wall) {
  std::printf("  sessions accepted %llu (%.1f per second): ended cleanly %llu; socket closed mid-call %llu "
              "(during a fetch %llu, a download %llu, an upload %llu)\n",
              static_cast<unsigned long long>(t.sessions), t.sessions / wall,
              static_cast<unsigned long long>(t.cleanEnds),
              static_cast<unsigned long long>(t.dropsMidFetch + t.dropsMidDownload + t.dropsMidUpload),
              static_cast<unsigned long long>(t.dropsMidFetch), static_cast<unsigned long long>(t.dropsMidDownload),
              static_cast<unsigned long long>(t.dropsMidUpload));
  std::printf("  logins refused: login slots full %llu, server full %llu, throttled %llu, while a backup or "
              "restore ran %llu, wrong login %llu, other %llu; connects broken %llu\n",
              static_cast<unsigned long long>(t.refusedLoginSlots), static_cast<unsigned long long>(t.refusedFull),
              static_cast<unsigned long long>(t.refusedThrottle), static_cast<unsigned long long>(t.refusedBusy),
              static_cast<unsigned long long>(t.refusedBadLogin), static_cast<unsigned long long>(t.refusedOther),
              static_cast<unsigned long long>(t.connectFailures));
  std::printf("  calls that succeeded %llu (rows fetched %llu, bytes downloaded %llu); methods failed %llu; "
              "wrong answers %llu; sessions broken by the server %llu\n",
              static_cast<unsigned long long>(t.calls), static_cast<unsigned long long>(t.rows),
              static_cast<unsigned long long>(t.bytes), static_cast<unsigned long long>(t.remoteErrors),
              static_cast<unsigned long long>(t.wrongAnswers), static_cast<unsigned long long>(t.brokenSessions));
  for (const auto& [text, count] : t.problems)
    std::printf("    %6llu x %s\n", static_cast<unsigned long long>(count), text.c_str());
}

// The server's stderr: its line count and each kind of line once (the
// text after the address), with its count.
void printServerErrors(const std::string& errors) {
  std::map<std::string, int> kinds;
  std::istringstream in(errors);
  int lines = 0;
  for (std::string line; std::getline(in, line);) {
    ++lines;
    std::string kind = line;
    if (kind.rfind("ostrel-rpc: ", 0) == 0) {
      const auto colon = kind.find(": ", 12);
      if (colon != std::string::npos) kind = "ostrel-rpc: " + kind.substr(colon + 2);
    }
    ++kinds[kind.substr(0, 160)];
  }
  std::printf("server's error output: %d lines\n", lines);
  for (const auto& [kind, count] : kinds) std::printf("  %6d x %s\n", count, kind.c_str());
}

std::string number(long value, const char* unit = "") {
  return std::to_string(value) + (*unit != '\0' ? std::string(" ") + unit : std::string());
}

}  // namespace

int main(int argc, char** argv) {
  const int churnSeconds = argc > 1 ? std::atoi(argv[1]) : 60;
  const int clients = argc > 2 ? std::atoi(argv[2]) : 500;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 1;
  if (churnSeconds <= 0 || clients <= 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: bench_churn [seconds=60] [clients=500] [rounds=1]\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  service::raiseOpenFileLimit();
  ::setenv("OSTREL_HOUSEKEEPING_MS", std::to_string(kTick.count()).c_str(), 1);
  std::vector<std::string> failures;
  const auto benchStart = Clock::now();
  try {
    ChurnFolder folder(kLibraryRows, kLargeFileBytes);
    const double prepared = seconds(Clock::now() - benchStart);
    methods::setAppDir(folder.appDir());
    const SessionLogReader log(folder.paths().servlogDb().string());
    ServiceProcess server(OSTREL_PROGRAM, folder.appDir(), folder.work());
    const double started = seconds(Clock::now() - benchStart);
    double load[3] = {0, 0, 0};
    ::getloadavg(load, 3);
    std::printf("churn: %d clients for %d s against ostrel (pid %d, port %u); housekeeping every %lld ms; "
                "%d LIBRARY rows; load average %.2f %.2f %.2f on %u CPUs\n",
                clients, churnSeconds, server.pid(), server.port(), static_cast<long long>(kTick.count()),
                kLibraryRows, load[0], load[1], load[2], std::thread::hardware_concurrency());

    ChurnPlan plan;
    plan.login.host = "127.0.0.1";
    plan.login.port = server.port();
    plan.login.user = "L" + folder.logins().adminId;
    plan.login.password = folder.logins().adminPass;
    plan.login.filterSettings.pc1Key = methods::TransportKey();
    plan.smallFileBytes = folder.smallBytes();
    // Loopback addresses 127.0.0.10 to .29, one per 25 clients or so, as
    // clients come from several machines.
    for (int i = 10; i < 30; ++i) plan.sourceAddresses.push_back("127.0.0." + std::to_string(i));

    std::printf("figures of the server:\n");
    printFigures("started:", server.figures());

    // One client alone: the warm-up and the baseline rate.
    const int aloneSeconds = std::clamp(churnSeconds / 6, 2, 5);
    plan.end = Clock::now() + std::chrono::seconds(aloneSeconds);
    const ChurnTally alone = runChurnClients(plan, 1, 1);
    if (!settle(log)) failures.push_back("sessions stayed in SESSIONS after the single client");
    const ProcessFigures idle = server.figures();
    printFigures("idle (after one client alone):", idle);
    if (std::getenv("OSTREL_BENCH_MAPS") != nullptr) std::printf("%s", server.largeMappings(1024).c_str());

    // The churn, `rounds` times on the same server: figures that grow from
    // round to round point to a leak rather than to memory kept for reuse.
    const auto every = std::chrono::milliseconds(std::clamp(churnSeconds * 1000 / 4, 2000, 15000));
    rpc::ClientOptions admin = plan.login;
    admin.localAddress = "127.0.0.2";
    ChurnTally churn;
    std::vector<BackupRequest> requests;
    std::vector<std::string> ownSessions;
    std::set<std::string> seen;
    std::size_t mostOpen = 0;
    int failedReads = 0, refusedRequestLogins = 0, lostProcesses = 0;
    double wall = 0, wallWithRequests = 0;
    ProcessFigures after;
    double serverCpu = 0, clientsCpu = 0;
    std::vector<double> cancelSeconds;
    for (int round = 1; round <= rounds; ++round) {
      const auto start = Clock::now();
      const double serverCpu0 = cpuSecondsOf(server.pid()), clientsCpu0 = childrenCpuSeconds();
      plan.end = start + std::chrono::seconds(churnSeconds);
      const std::vector<ClientProcess> children = startClients(plan, clients, folder.work());
      ChurnWatch watch(server, log, std::chrono::milliseconds(250));
      BackupRequester requester(admin, every, plan.end);
      rpc::ClientOptions probeLogin = plan.login;
      probeLogin.localAddress = "127.0.0.3";
      CancelProbe probe(probeLogin, log, start + std::chrono::seconds(churnSeconds) / 2, std::chrono::seconds(60));
      churn.add(waitForClients(children, plan, lostProcesses));
      clientsCpu += childrenCpuSeconds() - clientsCpu0;
      wall = std::max(wall, seconds(Clock::now() - start));
      for (const BackupRequest& r : requester.finish()) requests.push_back(r);
      wallWithRequests = std::max(wallWithRequests, seconds(Clock::now() - start));
      serverCpu += cpuSecondsOf(server.pid()) - serverCpu0;
      ownSessions.insert(ownSessions.end(), requester.sessionIds().begin(), requester.sessionIds().end());
      refusedRequestLogins += requester.refusedLogins();
      cancelSeconds.push_back(probe.finish());
      if (!probe.sessionId().empty()) ownSessions.push_back(probe.sessionId());
      if (!probe.problem().empty()) failures.push_back("a session marked for closing: " + probe.problem());
      watch.stop();
      const std::set<std::string> seenNow = watch.seenInSessions();
      seen.insert(seenNow.begin(), seenNow.end());
      mostOpen = std::max(mostOpen, watch.mostOpenSessions());
      failedReads += watch.failedReads();
      const ProcessFigures roundPeak = watch.peak();
      if (!settle(log)) failures.push_back("sessions stayed in SESSIONS two minutes after round " + std::to_string(round));
      after = server.figures();
      const std::string name = "round " + std::to_string(round) + ", peak:";
      printFigures(name.c_str(), roundPeak);
      printFigures("  after the sessions and a tick:", after);
      // Where the server's memory lies, when asked for.
      if (std::getenv("OSTREL_BENCH_MAPS") != nullptr) std::printf("%s", server.largeMappings(1024).c_str());
    }
    if (lostProcesses > 0) failures.push_back(std::to_string(lostProcesses) + " client processes failed or hung");

    // A restore that waited for the sessions to end is in place now.
    std::error_code ec;
    int waiting = 0;
    for (fs::directory_iterator it(folder.paths().dbDir / "tmp", ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
      ++waiting;

    // The server still serves as before.
    try {
      rpc::Client check;
      check.connect(plan.login);
      ownSessions.push_back(check.sessionName());
      const auto stats = check.call("GetMainStats", {});
      const int items = stats.outs.at(0).asInteger();
      if (items != kLibraryRows) failures.push_back("LIBRARY holds " + std::to_string(items) + " rows after the churn");
      check.call("ExecSQL", {rpc::Arg::text("SELECT IDNO FROM LIBRARY ROWS 3000")});
      if (check.fetchProvider("DataSetProvider1").rows.size() != 3000) failures.push_back("a fetch after the churn was short");
      check.close();
    } catch (const std::exception& e) {
      failures.push_back(std::string("the server did not serve after the churn: ") + e.what());
    }

    const double churned = seconds(Clock::now() - benchStart);
    const int exitCode = server.stop();
    std::printf("timeline: program folder ready %.1f s, server listening %.1f s, churn and checks done %.1f s, "
                "server stopped %.1f s\n",
                prepared, started, churned, seconds(Clock::now() - benchStart));
    if (exitCode != 0) failures.push_back("the server's clean stop ended with " + std::to_string(exitCode));

    std::printf("one client alone for %d s:\n", aloneSeconds);
    printTally(alone, aloneSeconds);
    std::printf("%d clients for %d s x %d rounds (the longest round ended after %.1f s, with its last backup or "
                "restore %.1f s):\n",
                clients, churnSeconds, rounds, wall, wallWithRequests);
    printTally(churn, churnSeconds * rounds);
    std::printf("  CPU time: the server %.1f s (gbak's not included), the clients %.1f s\n", serverCpu, clientsCpu);
    std::printf("backup and restore requests (every %.1f s; their logins refused %d times):\n",
                every.count() / 1000.0, refusedRequestLogins);
    for (const BackupRequest& r : requests) {
      std::printf("  %-7s %-20s %s after %.1f s%s%s; the log ends \"%s\"\n", r.restore ? "restore" : "backup",
                  r.from.c_str(), !r.answered ? "not answered" : r.result ? "done" : "FAILED", r.seconds,
                  r.problem.empty() ? "" : ": ", r.problem.c_str(), r.logEnd.substr(0, 120).c_str());
      if (!r.answered || !r.result)
        failures.push_back(std::string("a ") + (r.restore ? "restore" : "backup") + " request failed: " + r.problem);
    }
    std::printf("  restored databases still waiting after the churn: %d\n", waiting);
    for (const double s : cancelSeconds)
      std::printf("a session marked for closing in the middle of the churn was closed after %.1f s\n", s);
    if (waiting > 0) failures.push_back("a restored database still waits after the sessions ended");
    if (churn.refusedBadLogin > 0) failures.push_back("correct logins were refused as wrong");
    if (churn.wrongAnswers > 0) failures.push_back("calls returned wrong answers");
    if (churn.brokenSessions > 0 || alone.brokenSessions > 0) failures.push_back("the server broke sessions");

    // The session log against the sessions.
    std::set<std::string> accepted(churn.sessionIds.begin(), churn.sessionIds.end());
    accepted.insert(alone.sessionIds.begin(), alone.sessionIds.end());
    accepted.insert(ownSessions.begin(), ownSessions.end());
    const std::size_t acceptedCount = churn.sessionIds.size() + alone.sessionIds.size() + ownSessions.size();
    if (accepted.size() != acceptedCount) failures.push_back("the server gave one session id twice");
    std::map<std::string, int> logged;
    std::map<std::string, int> notes;
    for (const LogRow& row : log.loggedSessions()) {
      ++logged[row.sessionId];
      ++notes[row.note.empty() ? "(none: the client's session ended)" : row.note];
    }
    const std::vector<std::string> left = log.openSessions();
    std::size_t once = 0, missing = 0, twice = 0, unknown = 0, seenNotOnce = 0;
    for (const std::string& id : accepted) {
      const auto it = logged.find(id);
      if (it == logged.end()) {
        ++missing;
      } else if (it->second == 1) {
        ++once;
      }
    }
    for (const auto& [id, count] : logged) {
      if (count > 1) ++twice;
      if (accepted.count(id) == 0) ++unknown;
    }
    for (const std::string& id : seen) {
      const auto it = logged.find(id);
      if (it == logged.end() || it->second != 1) ++seenNotOnce;
    }
    std::printf("session log after the server's clean stop:\n");
    std::printf("  sessions accepted %zu; with exactly one LOG row %zu; without one %zu; LOG ids with more than "
                "one row %zu; LOG rows of sessions no client saw accepted %zu\n",
                accepted.size(), once, missing, twice, unknown);
    std::printf("  ids seen in SESSIONS during the churn %zu (at most %zu at once, %d reads failed), of them "
                "without exactly one LOG row %zu; rows left in SESSIONS %zu\n",
                seen.size(), mostOpen, failedReads, seenNotOnce, left.size());
    for (const auto& [note, count] : notes) std::printf("  LOG note %-40s %d rows\n", note.c_str(), count);
    if (missing > 0) failures.push_back(std::to_string(missing) + " accepted sessions have no LOG row");
    if (twice > 0) failures.push_back(std::to_string(twice) + " session ids have more than one LOG row");
    if (seenNotOnce > 0) failures.push_back(std::to_string(seenNotOnce) + " sessions seen in SESSIONS lack exactly one LOG row");
    if (!left.empty()) failures.push_back(std::to_string(left.size()) + " rows were left in SESSIONS");
    printServerErrors(server.errors());

    // The results table.
    const double aloneRate = alone.sessions / static_cast<double>(aloneSeconds);
    const double churnRate = churn.sessions / static_cast<double>(churnSeconds * rounds);
    const std::string who = std::to_string(clients) + " clients";
    const bool logOk = missing == 0 && twice == 0 && seenNotOnce == 0;
    printTableRow({"churn", "sessions with exactly one LOG row, " + who, number(static_cast<long>(once), "sessions"),
                   number(static_cast<long>(accepted.size()), "accepted"),
                   accepted.empty() ? 0 : static_cast<double>(once) / static_cast<double>(accepted.size()),
                   "all, once each", logOk});
    printTableRow({"churn", "rows left in SESSIONS after the churn", number(static_cast<long>(left.size()), "rows"),
                   number(static_cast<long>(accepted.size()), "accepted"),
                   accepted.empty() ? 0 : static_cast<double>(left.size()) / static_cast<double>(accepted.size()),
                   "0 rows", left.empty()});
    const bool threadsOk = after.threads <= idle.threads + kThreadsAboveIdle;
    const bool fdsOk = after.descriptors <= idle.descriptors + kDescriptorsAboveIdle;
    const bool rssOk = after.rssKb <= idle.rssKb + kRssAboveIdleKb;
    printTableRow({"churn", "server threads after the churn", number(after.threads),
                   number(idle.threads) + " idle", static_cast<double>(after.threads) / static_cast<double>(idle.threads),
                   "<= idle + " + std::to_string(kThreadsAboveIdle), threadsOk});
    printTableRow({"churn", "server descriptors after the churn", number(after.descriptors),
                   number(idle.descriptors) + " idle",
                   static_cast<double>(after.descriptors) / static_cast<double>(idle.descriptors),
                   "<= idle + " + std::to_string(kDescriptorsAboveIdle), fdsOk});
    printTableRow({"churn", "server RSS after the churn", withUnit(after.rssKb / 1024.0, "MB"),
                   withUnit(idle.rssKb / 1024.0, "MB") + " idle",
                   static_cast<double>(after.rssKb) / static_cast<double>(idle.rssKb),
                   "<= idle + " + std::to_string(kRssAboveIdleKb / 1024) + " MB", rssOk});
    printTableRow({"churn", "sessions per second, " + who, withUnit(churnRate, "/s"),
                   withUnit(aloneRate, "/s") + " one client", aloneRate > 0 ? churnRate / aloneRate : 0, ">= 1.00x",
                   churnRate >= aloneRate});
    if (!threadsOk) failures.push_back("the server's threads did not come back within the bound");
    if (!fdsOk) failures.push_back("the server's descriptors did not come back within the bound");
    if (!rssOk) failures.push_back("the server's memory did not come back within the bound");
  } catch (const std::exception& e) {
    failures.push_back(e.what());
  }
  for (const std::string& failure : failures) std::printf("FAILED: %s\n", failure.c_str());
  std::fflush(stdout);
  return failures.empty() ? 0 : 1;
}
