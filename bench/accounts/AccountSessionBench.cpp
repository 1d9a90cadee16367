// What a hosted account's own database engine costs its sessions: the
// real server, every transport filter on, clients on loopback.
//
// Each round times N sessions of the main library (the embedded engine of
// the server process, as before) and N sessions of hosted account "acme"
// (its own engine over TCP), side by side in alternating order: a login,
// three SELECTs each fetched whole (ROWS 100 of LIBRARY, the OPTIONS row,
// a count) and the logout. Both libraries hold the same data: the
// account's database is a copy of the main library's 100,000 rows. CPU time is the server process's plus the
// engines'. Then the start of an account's engine is timed on fresh
// accounts (a copy of the template security database, the server
// process, its first attachment and its new password).
//
// The table's rows: the hosted session against the main-library session
// (ratio of medians of the per-round ratios), and the engine's start.
//
//   bench_accounts [sessions=50] [rounds=5]

#include <filesystem>
#include <stdexcept>

#include "bench/common/ContainerBench.h"
#include "bench/common/LibraryRows.h"
#include "bench/common/Rounds.h"
#include "bench/common/TableRow.h"
#include "platform/db/EngineProcess.h"
#include "platform/db/SqlConnection.h"
#include "platform/rpc/Client.h"
#include "server/core/AccountEngines.h"

using namespace ostrel;
using namespace ostrel::bench;
namespace fs = std::filesystem;

namespace {

// A hosted account made as ExecCreateUser makes it, its library holding
// the same data as the main library (a copy of its database, made while
// nothing is attached to it), with the bench's admin login.
void makeAccount(const LibraryBench& library, const std::string& id) {
  const fs::path app = library.appDir();
  fs::create_directory(app / id);
  for (const char* sub : {"db", "data"}) fs::copy(app / "blank_db" / sub, app / id / sub, fs::copy_options::recursive);
  fs::copy_file(library.database(), app / id / "db" / "db.fdb", fs::copy_options::overwrite_existing);
  db::SqlConnection conn;
  conn.setParam("Database", (app / id / "db" / "db.fdb").string());
  conn.setParam("User_Name", "SYSDBA");
  conn.execute("UPDATE OPTIONS SET ADMIN_ID = 'bench', ADMIN_PASS = 'bench-pass'");
  conn.close();
}

void session(std::uint16_t port, const std::string& account) {
  rpc::ClientOptions options = benchClientOptions(port);
  options.uniqueId = account;
  rpc::Client client;
  client.connect(options);
  for (const char* sql : {"SELECT IDNO, TITLE, AUTHOR, SUMMARY FROM LIBRARY ROWS 100", "SELECT * FROM OPTIONS",
                          "SELECT COUNT(*) FROM LIBRARY"}) {
    client.call("ExecSQL", {rpc::Arg::text(sql)});
    if (client.fetchProvider("DataSetProvider1", [](data::DataPacket&) {}) == 0)
      throw std::runtime_error("a fetch gave no rows");
  }
  client.close();
}

}  // namespace

int main(int argc, char** argv) {
  const int sessions = argc > 1 ? std::stoi(argv[1]) : 50;
  const int rounds = argc > 2 ? std::stoi(argv[2]) : kDefaultRounds;
  try {
    LibraryBench library("accounts");
    prepareContainerLibrary(library);
    makeAccount(library, "acme");
    // The fresh accounts of the engine-start rounds are made now, before
    // the server attaches to the main library they copy.
    for (int i = 0; i < rounds; ++i) makeAccount(library, "fresh" + std::to_string(i));
    const auto server = startBenchContainer();
    const std::uint16_t port = server->port();
    session(port, "");      // warm-up, and acme's engine starts here
    session(port, "acme");
    const pid_t engine = methods::FindAccountEngine(library.appDir(), "acme")->pid();

    auto run = [&](const std::string& account) {
      return measure([&] {
        for (int i = 0; i < sessions; ++i) session(port, account);
      }, account.empty() ? 0 : engine);
    };
    std::printf("rounds: %d of %d sessions each side\n", rounds, sessions);
    const auto [hosted, main] = alternate(rounds, "hosted account (own engine)", [&] { return run("acme"); },
                                          "main library (embedded)", [&] { return run(""); });
    printSide(hosted, sessions, "sessions/s");
    printSide(main, sessions, "sessions/s");
    printRatio(hosted, main);
    const Spread ratio = wallRatio(hosted, main);

    // Engine starts: a fresh account each time, its first need its login.
    std::vector<double> starts;
    for (int i = 0; i < rounds; ++i) {
      const std::string id = "fresh" + std::to_string(i);
      starts.push_back(measure([&] { methods::AccountEngine(library.appDir(), id); }).wall);
    }
    const Spread start = spreadOf(starts);
    std::printf("engine start: median %.3f s (%.3f to %.3f)\n", start.median, start.low, start.high);

    TableRow cost;
    cost.benchmark = "accounts";
    cost.figure = "hosted session (login, 3 fetches) vs main-library session, equal data";
    cost.value = durationText(spreadOf(hosted.walls()).median / sessions);
    cost.baseline = durationText(spreadOf(main.walls()).median / sessions);
    cost.ratio = ratio.median;
    cost.goal = "<= 2x";
    cost.met = ratio.median <= 2;
    printTableRow(cost);
    TableRow started;
    started.benchmark = "accounts";
    started.figure = "start of an account's engine (baseline: the bound)";
    started.value = durationText(start.median);
    started.baseline = "3 s (bound)";
    started.ratio = start.median / 3;
    started.goal = "< 3 s";
    started.met = start.median < 3;
    printTableRow(started);
    methods::StopAccountEngines();
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_accounts: %s\n", e.what());
    return 1;
  }
}
