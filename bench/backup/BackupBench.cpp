// Backup and restore of a library of about 100 MB through the server's
// requests, against the same gbak commands run directly.
//
// A real container serves a client over TCP. Each round the client asks for
// a backup (ScheduleBackupRestore 0) and then a restore from it (1), and
// each request is timed from the call until it returns, as a client sees
// it: the runner's pick-up at the next housekeeping tick, gbak, the data
// zip or the safety copy and the swap, and the request's polling for the
// result log. Beside it, the same two gbak commands run directly. The two
// sides alternate which goes first. Printed per round: wall time; then the
// medians of wall and CPU time (this process's and its child processes':
// gbak runs as one on both sides), their spread and the ratios.
//
// The housekeeping tick and the request's polling are shortened to 100 ms
// each here (30 s and 1 s in the server), so the request's granularity is
// about 0.2 s; the ratio goal is 1.1 plus that granularity.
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

#include "bench/common/LibraryRows.h"
#include "bench/common/Rounds.h"
#include "bench/common/TableRow.h"
#include "platform/rpc/Client.h"
#include "platform/service/AllocatorTuning.h"
#include "platform/service/ProcessRunner.h"
#include "server/container/BackupFiles.h"
#include "server/container/ServerContainerUnit1.h"
#include "server/core/AccountRegistry.h"
#include "server/core/Secrets.h"
#include "server/core/ServerGlobals.h"
#include "server/core/TextRoutines.h"
#include "server/methods/ServerMethodsUnit1.h"

using namespace ostrel;
using namespace ostrel::bench;
namespace stdfs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds kTick{100};
constexpr std::chrono::milliseconds kPoll{100};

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
TableRow report(const char* what, const Side& ours, const Side& direct) {
  std::printf("%s:\n", what);
  printSide(ours);
  printSide(direct);
  printRatio(ours, direct);
  const double oursWall = spreadOf(ours.walls()).median, directWall = spreadOf(direct.walls()).median;
  const double granularity = std::chrono::duration<double>(kTick + kPoll).count();
  const double goal = 1.1 * directWall + granularity;
  std::printf("  median difference %.2f s; goal 1.1 x direct + %.2f s granularity = %.2f s: %s\n",
              oursWall - directWall, granularity, goal, oursWall <= goal ? "met" : "missed");
  TableRow row = pairedTimeRow("backup", std::string(what) + " of the library by request, wall", ours, direct, 1.1);
  char goalText[48];
  std::snprintf(goalText, sizeof goalText, "<= 1.10x + %.2f s", granularity);
  row.goal = goalText;
  row.met = oursWall <= goal;
  return row;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::stoi(argv[1]) : kDefaultRounds;
  service::tuneAllocatorForServer();
  try {
    LibraryBench library("backup");
    growLibrary(library.database());
    std::printf("database: %.1f MB\n", static_cast<double>(stdfs::file_size(library.database())) / 1e6);
    const stdfs::path scratch = stdfs::path(library.appDir()) / "direct";
    stdfs::create_directories(scratch);

    methods::setAppDir(library.appDir());
    methods::InitDataFolders();
    {
      std::FILE* options = std::fopen((library.appDir() + "ostrel.ini").c_str(), "wb");
      std::fputs("[Server]\r\nPort=0\r\n", options);
      std::fclose(options);
    }
    container::ContainerSettings settings;
    settings.bindAddress = "127.0.0.1";
    settings.housekeepingPeriod = kTick;
    settings.module.resultLogWait = {kPoll, 100000};
    container::TLibServer server(settings);
    if (!server.startupError().empty()) throw std::runtime_error(server.startupError());

    rpc::ClientOptions options;
    options.host = "127.0.0.1";
    options.port = server.port();
    options.user = "Lbench";
    options.password = "bench-pass";
    options.filterSettings.pc1Key = methods::TransportKey();
    rpc::Client client;
    client.connect(options);

    const methods::Folders folders = methods::MainAccount()->folders();
    const std::string backupName = "db_" + container::BackupDate(methods::NowLocal()) + ".fdb";
    const std::string directBackup = (scratch / "direct.fbk").string();
    const std::string directRestore = (scratch / "restored.fdb").string();
    const std::string directLog = (scratch / "direct.log").string();

    auto oursBackup = [&] {
      if (!schedule(client, 0, "")) throw std::runtime_error("the backup request failed");
    };
    auto oursRestore = [&] {
      if (!schedule(client, 1, backupName)) throw std::runtime_error("the restore request failed");
    };
    auto directBackupRun = [&] {
      stdfs::remove(directLog);
      runGbak({"-backup", library.database(), directBackup, "-v", "-y", directLog});
    };
    auto directRestoreRun = [&] {
      stdfs::remove(directLog);
      runGbak({"-r", "o", directBackup, directRestore, "-v", "-y", directLog});
    };

    // One untimed pass of each warms the page cache.
    oursBackup();
    directBackupRun();

    Side oursB{"backup request", {}}, directB{"gbak backup", {}}, oursR{"restore request", {}},
        directR{"gbak restore", {}};
    for (int round = 1; round <= rounds; ++round) {
      // Safety copies of earlier rounds go outside the timing.
      for (const auto& entry : stdfs::directory_iterator(folders.RestoreDir)) stdfs::remove(entry.path());
      if (round % 2 == 1) {
        oursB.samples.push_back(measure(oursBackup));
        oursR.samples.push_back(measure(oursRestore));
        directB.samples.push_back(measure(directBackupRun));
        directR.samples.push_back(measure(directRestoreRun));
      } else {
        directB.samples.push_back(measure(directBackupRun));
        directR.samples.push_back(measure(directRestoreRun));
        oursB.samples.push_back(measure(oursBackup));
        oursR.samples.push_back(measure(oursRestore));
      }
      std::printf("round %d: backup request %.2f s, direct %.2f s; restore request %.2f s, direct %.2f s\n", round,
                  oursB.samples.back().wall, directB.samples.back().wall, oursR.samples.back().wall, directR.samples.back().wall);
    }
    const TableRow backupRow = report("backup", oursB, directB);
    const TableRow restoreRow = report("restore", oursR, directR);
    printTableRow(backupRow);
    printTableRow(restoreRow);
    client.close();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_backup: %s\n", e.what());
    return 1;
  }
  return 0;
}
