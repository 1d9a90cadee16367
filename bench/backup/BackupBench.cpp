// Backup and restore of a library of about 100 MB through the server's
// requests, against the same gbak commands run directly.
//
// The shipped server program `ostrel` serves a client over TCP. Each round
// the client asks for a backup (ScheduleBackupRestore 0) and then a restore
// from it (1), and each request is timed from the call until it returns, as
// a client sees it: the runner's pick-up at the next housekeeping tick,
// gbak, the data zip or the safety copy and the swap, and the request's
// polling for the result log. Beside it, the same two gbak commands run
// directly. The two sides alternate which goes first. Printed per round:
// wall time; then the medians of wall and CPU time (this process's, its
// child processes' and the server's), their spread and the ratios.
//
// The server runs twice: first as it ships (a housekeeping tick of 30 s,
// the request polling for its result every second), which is what a client
// waits for and what the verdict is taken from; the goal is 1.1 times the
// direct run plus that granularity. Then, labelled so, with the tick
// shortened to 100 ms (OSTREL_HOUSEKEEPING_MS), which shows the work itself.
//
//   bench_backup [rounds=5]

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>
#include <memory>

#include "bench/common/ContainerBench.h"
#include "bench/common/LibraryRows.h"
#include "bench/common/Rounds.h"
#include "bench/common/ServiceProcess.h"
#include "bench/common/TableRow.h"
#include "platform/rpc/Client.h"
#include "platform/service/ProcessRunner.h"
#include "server/container/BackupFiles.h"
#include "server/core/AccountRegistry.h"
#include "server/core/Secrets.h"
#include "server/core/ServerGlobals.h"
#include "server/core/TextRoutines.h"

using namespace ostrel;
using namespace ostrel::bench;
namespace stdfs = std::filesystem;

namespace {

// The shipped server's housekeeping tick and result polling, and the
// shortened tick of the labelled second run.
constexpr std::chrono::milliseconds kShippedTick{30000};
constexpr std::chrono::milliseconds kPoll{1000};
constexpr std::chrono::milliseconds kShortTick{100};

// Rows with a 2 KB text blob each, on top of LibraryBench's, to bring the
// database to about 100 MB.
void growLibrary(const std::string& database) {
  db::SqlConnection conn;
  conn.setParams({{"Database", database}, {"User_Name", "SYSDBA"}});
  conn.executeDirect(
      "EXECUTE BLOCK AS DECLARE I INTEGER = 1; BEGIN WHILE (I <= 30000) DO BEGIN"
      " INSERT INTO LIBRARY (IDNO, TITLE, AUTHOR, SUMMARY) VALUES (0, 'Large item ' || :I, 'Author ' || MOD(:I, 313),"
      " LPAD('', 2000, 'Summary ' || :I || ' '));"
      " I = I + 1; END END");
  conn.executeDirect("UPDATE OPTIONS SET ADMIN_ID = 'bench', ADMIN_PASS = 'bench-pass'");
  conn.close();
}

void runGbak(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {"/usr/bin/env", "ISC_USER=SYSDBA", "ISC_PASSWORD=" + methods::DatabasePassword(),
                                   "gbak"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  const service::ProcessResult result = service::runProcess(argv);
  if (result.exitCode != 0) throw std::runtime_error("gbak failed: " + result.output);
}

bool schedule(rpc::Client& client, int what, const std::string& bakFile) {
  return client.call("ScheduleBackupRestore", {rpc::Arg::integer(what), rpc::Arg::text("db.fdb"), rpc::Arg::text(bakFile)})
      .result.asBoolean();
}

// Both sides' medians, spread and CPU time (this process's and gbak's), the
// ratio, and whether the request stays within 1.1 times the direct run
// plus the scheduler's granularity; returns the table's row.
TableRow report(const std::string& what, std::chrono::milliseconds tick, const Side& ours, const Side& direct) {
  std::printf("%s:\n", what.c_str());
  printSide(ours);
  printSide(direct);
  printRatio(ours, direct);
  const double oursWall = spreadOf(ours.walls()).median, directWall = spreadOf(direct.walls()).median;
  const double granularity = std::chrono::duration<double>(tick + kPoll).count();
  const double goal = 1.1 * directWall + granularity;
  std::printf("  median difference %.2f s; goal 1.1 x direct + %.2f s granularity = %.2f s: %s\n",
              oursWall - directWall, granularity, goal, oursWall <= goal ? "met" : "missed");
  TableRow row = pairedTimeRow("backup", what + " by request, wall", ours, direct, 1.1);
  char goalText[48];
  std::snprintf(goalText, sizeof goalText, "<= 1.10x + %.1f s", granularity);
  row.goal = goalText;
  row.met = oursWall <= goal;
  return row;
}

// The server program on the library's folder, its housekeeping tick set
// through the environment the way a site would set it.
std::unique_ptr<ServiceProcess> startServer(const LibraryBench& library, std::chrono::milliseconds tick) {
  if (tick == kShippedTick)
    ::unsetenv("OSTREL_HOUSEKEEPING_MS");
  else
    ::setenv("OSTREL_HOUSEKEEPING_MS", std::to_string(tick.count()).c_str(), 1);
  auto server = std::make_unique<ServiceProcess>(OSTREL_PROGRAM, library.appDir(), stdfs::path(library.appDir()));
  ::unsetenv("OSTREL_HOUSEKEEPING_MS");
  return server;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::stoi(argv[1]) : kDefaultRounds;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  try {
    LibraryBench library("backup");
    growLibrary(library.database());
    std::printf("database: %.1f MB\n", static_cast<double>(stdfs::file_size(library.database())) / 1e6);
    const stdfs::path scratch = stdfs::path(library.appDir()) / "direct";
    stdfs::create_directories(scratch);
    prepareContainerLibrary(library);

    const methods::Folders folders = methods::MainAccount()->folders();
    const std::string directBackup = (scratch / "direct.fbk").string();
    const std::string directRestore = (scratch / "restored.fdb").string();
    const std::string directLog = (scratch / "direct.log").string();
    auto directBackupRun = [&] {
      stdfs::remove(directLog);
      runGbak({"-backup", library.database(), directBackup, "-v", "-y", directLog});
    };
    auto directRestoreRun = [&] {
      stdfs::remove(directLog);
      runGbak({"-r", "o", directBackup, directRestore, "-v", "-y", directLog});
    };
    directBackupRun();  // warms the page cache

    std::vector<TableRow> rows;
    for (const auto tick : {kShippedTick, kShortTick}) {
      const bool shipped = tick == kShippedTick;
      const auto server = startServer(library, tick);
      std::printf("\n%s: ostrel pid %d, housekeeping tick %lld ms, result polling %lld ms\n",
                  shipped ? "as shipped" : "tick shortened", static_cast<int>(server->pid()),
                  static_cast<long long>(tick.count()), static_cast<long long>(kPoll.count()));
      rpc::Client client;
      client.connect(benchClientOptions(server->port()));
      const std::string backupName = "db_" + container::BackupDate(methods::NowLocal()) + ".fdb";
      auto oursBackup = [&] {
        if (!schedule(client, 0, "")) throw std::runtime_error("the backup request failed");
      };
      auto oursRestore = [&] {
        if (!schedule(client, 1, backupName)) throw std::runtime_error("the restore request failed");
      };
      const pid_t pid = server->pid();
      Side oursB{"backup request", {}}, directB{"gbak backup", {}}, oursR{"restore request", {}},
          directR{"gbak restore", {}};
      for (int round = 1; round <= rounds; ++round) {
        // Safety copies of earlier rounds go outside the timing.
        for (const auto& entry : stdfs::directory_iterator(folders.RestoreDir)) stdfs::remove_all(entry.path());
        if (round % 2 == 1) {
          oursB.samples.push_back(measure(oursBackup, pid));
          oursR.samples.push_back(measure(oursRestore, pid));
          directB.samples.push_back(measure(directBackupRun));
          directR.samples.push_back(measure(directRestoreRun));
        } else {
          directB.samples.push_back(measure(directBackupRun));
          directR.samples.push_back(measure(directRestoreRun));
          oursB.samples.push_back(measure(oursBackup, pid));
          oursR.samples.push_back(measure(oursRestore, pid));
        }
        std::printf("round %d: backup request %.2f s, direct %.2f s; restore request %.2f s, direct %.2f s\n", round,
                    oursB.samples.back().wall, directB.samples.back().wall, oursR.samples.back().wall,
                    directR.samples.back().wall);
      }
      const std::string label = shipped ? "" : " (tick shortened to 100 ms, not shipped)";
      rows.push_back(report("backup of the library" + label, tick, oursB, directB));
      rows.push_back(report("restore of the library" + label, tick, oursR, directR));
      client.close();
      server->stop();
    }
    for (const TableRow& row : rows) printTableRow(row);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_backup: %s\n", e.what());
    return 1;
  }
  return 0;
}
