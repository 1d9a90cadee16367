// This server beside Firebird 3's own network server, fetching the same
// rows over loopback TCP.
//
//   ours      the real server container in a child process (this program
//             started again with --serve): login check, session log and
//             every transport filter (PC1, RSA, ZLibCompression); a client
//             logs in, calls ExecSQL and fetches DataSetProvider1.
//   Firebird  Debian's Firebird 3 server as the package ships it: its
//             packaged firebird.conf (Super, the package's page cache, wire
//             encryption on, no wire compression), started from a private
//             root on a free loopback port, reading its own copy of the
//             database file. The client library attaches over TCP with the
//             client's defaults and reads every row and blob, as
//             bench_fetch's bare fetch does (blob segments of 32 KB, as a
//             Firebird client asks for them). The bytes on the wire are
//             also shown with WireCompression=true in the client, labelled
//             so: a setting a Firebird site may turn on.
//
// Both clients run in this process with glibc's allocator as a user's
// program has it; the servers run as they ship (ours tunes its own).
//
// 1. One client fetching all 100,000 rows, with and without the text blob
//    column: wall and CPU time (this process's plus the server process's),
//    rows/s, and the bytes the client received on the wire (TCP_INFO).
//    Beside the blob fetch, Firebird reading the same text as VARCHAR, the
//    faster way a Firebird client has to the text.
// 2. 1, 8 and 32 clients at once, each logging in, running the select and
//    fetching every row: rows/s over all of them.
// Each comparison runs several rounds, the two sides taking turns at going
// first; medians and spread are printed.
//
// The table's rows: the bytes on the wire against Firebird's default wire
// and its compressed wire (goal: fewer), and the wall time of the fetch with the blob column
// (against Firebird reading the blob, and reading the text as VARCHAR)
// and the rows/s of each scaling run against Firebird's (goal: not behind
// it).
//
//   bench_peer [rounds=3] [scaling-clients=1,8,32] [scaling-blob=no|yes]

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/ContainerBench.h"
#include "bench/common/LibraryRows.h"
#include "bench/common/MethodServerChild.h"
#include "bench/common/Rounds.h"
#include "bench/common/TableRow.h"
#include "bench/peer/TcpBytes.h"
#include "platform/rpc/Client.h"
#include "platform/rpc/Server.h"
#include "server/core/AccountRegistry.h"
#include "server/core/ServerGlobals.h"
#include "server/methods/RemoteMethods.h"
#include "server/methods/ServerMethodsUnit1.h"
#include "tests/support/FirebirdServer.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestFirebird.h"

using namespace ostrel;
using namespace ostrel::bench;
namespace fs = std::filesystem;


namespace {

const char kSelectWithoutBlob[] =
    "SELECT IDNO, TITLE, AUTHOR, ISBN, PUBLISHER, PUB_YEAR, PAGES, DATE_ADDED FROM LIBRARY";
// The same columns as kSelect, the text column read as VARCHAR.
const char kSelectTextAsVarchar[] =
    "SELECT IDNO, TITLE, AUTHOR, ISBN, PUBLISHER, PUB_YEAR, PAGES, DATE_ADDED,"
    " CAST(SUMMARY AS VARCHAR(255)) AS SUMMARY FROM LIBRARY";

// ---- this server in its own process ----------------------------------------

// The real server container in a child process.
class OurServer {
 public:
  explicit OurServer(const std::string& appDir) : child_(MethodServerChild::container(appDir)) {}
  pid_t pid() const { return child_.pid(); }
  int port() const { return child_.port(); }

 private:
  MethodServerChild child_;
};

// ---- the two clients -------------------------------------------------------

// One client of ours: logs in, runs `select`, fetches every row; returns
// the row count and, in `wire`, the bytes it received.
std::size_t ourFetch(int port, const std::string& select, std::uint64_t* wire = nullptr) {
  const rpc::ClientOptions o = benchClientOptions(static_cast<std::uint16_t>(port));
  rpc::Client client;
  client.connect(o);
  client.call("ExecSQL", {rpc::Arg::text(select)});
  const std::size_t rows = client.fetchProvider("DataSetProvider1").rows.size();
  if (wire != nullptr) *wire = tcpBytesReceivedFrom(port);
  client.close();
  return rows;
}

struct Peer {
  test::FirebirdServer& server;
  std::string database;
  FetchOptions options(const std::string& select, bool compressedWire) const {
    FetchOptions o;
    o.password = server.password();
    if (compressedWire) o.config = "WireCompression=true";
    o.select = select;
    return o;
  }
};

std::size_t peerFetch(const Peer& peer, const std::string& select, std::uint64_t* wire = nullptr,
                      bool compressedWire = false) {
  FetchOptions o = peer.options(select, compressedWire);
  if (wire != nullptr) o.beforeDetach = [&] { *wire = tcpBytesReceivedFrom(peer.server.port()); };
  return bareFetch(peer.database, o);
}

// `clients` threads at once, each running `fetch`; throws if one failed.
template <class Fetch>
void together(int clients, Fetch&& fetch) {
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  std::string firstError;
  std::mutex errorMutex;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      try {
        fetch();
      } catch (const std::exception& e) {
        std::lock_guard lock(errorMutex);
        if (failed++ == 0) firstError = e.what();
      }
    });
  }
  for (auto& t : threads) t.join();
  if (failed > 0) throw std::runtime_error(std::to_string(failed.load()) + " clients failed: " + firstError);
}

std::vector<int> parseCounts(const std::string& text) {
  std::vector<int> counts;
  std::stringstream in(text);
  for (std::string n; std::getline(in, n, ',');)
    if (!n.empty()) counts.push_back(std::stoi(n));
  return counts;
}

void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

TableRow peerRow(std::string figure) {
  TableRow row;
  row.benchmark = "peer";
  row.figure = std::move(figure);
  return row;
}

// One client's fetch; adds the wire-bytes row (named `shortLabel`) and,
// when `timeRow`, the wall-time row to `rows`.
void singleFetch(const OurServer& ours, const Peer& peer, const char* label, const char* shortLabel,
                 const std::string& select, const std::string& peerSelect, int rounds, bool wireRow, bool timeRow,
                 std::vector<TableRow>& rows) {
  std::printf("\n%s: one client, %d rows\n", label, kRows);
  std::vector<double> ourWire, peerWire, peerCompressedWire;
  const auto [a, b] = alternate(
      rounds, "ours",
      [&] {
        std::uint64_t wire = 0;
        std::size_t rows = 0;
        const Sample s = measure([&] { rows = ourFetch(ours.port(), select, &wire); }, ours.pid());
        if (rows != static_cast<std::size_t>(kRows)) throw std::runtime_error("our fetch returned too few rows");
        ourWire.push_back(static_cast<double>(wire) / 1e6);
        return s;
      },
      "Firebird",
      [&] {
        std::uint64_t wire = 0;
        const Sample s = measure([&] { peerFetch(peer, peerSelect, &wire); }, peer.server.pid());
        peerWire.push_back(static_cast<double>(wire) / 1e6);
        return s;
      });
  printSide(a, kRows, "rows/s");
  printSide(b, kRows, "rows/s");
  printRatio(a, b);
  if (wireRow) {
    std::uint64_t wire = 0;
    peerFetch(peer, peerSelect, &wire, true);
    peerCompressedWire.push_back(static_cast<double>(wire) / 1e6);
  }
  const Spread ow = spreadOf(ourWire), pw = spreadOf(peerWire);
  std::printf("  bytes received by the client (TCP_INFO, login to close): ours %.2f MB, Firebird %.2f MB\n", ow.median,
              pw.median);
  if (timeRow)
    rows.push_back(pairedTimeRow("peer", std::string("100,000-row fetch ") + shortLabel + ", one client, wall", a, b, 1.0));
  if (!wireRow) return;
  const auto wireAgainst = [&](double baseline, const char* label) {
    TableRow wire = peerRow(std::string("bytes on the wire, 100,000 rows ") + shortLabel + ", against " + label);
    wire.value = withUnit(ow.median, "MB", 2);
    wire.baseline = withUnit(baseline, "MB", 2) + " (Firebird)";
    wire.ratio = baseline > 0 ? ow.median / baseline : 0;
    wire.goal = ratioGoal("<", 1);
    wire.met = ow.median < baseline;
    rows.push_back(wire);
  };
  wireAgainst(pw.median, "Firebird as shipped");
  const double compressed = spreadOf(peerCompressedWire).median;
  std::printf("  Firebird with WireCompression=true in the client: %.2f MB\n", compressed);
  wireAgainst(compressed, "Firebird with WireCompression=true in its client");
}

void scaling(const OurServer& ours, const Peer& peer, const std::vector<int>& counts, const std::string& select,
             const char* shortLabel, int rounds, std::vector<TableRow>& tableRows) {
  for (int clients : counts) {
    std::printf("\n%d client(s) at once, each fetching %d rows\n", clients, kRows);
    const auto [a, b] = alternate(
        rounds, "ours",
        [&] {
          return measure(
              [&] {
                together(clients, [&] {
                  if (ourFetch(ours.port(), select) != static_cast<std::size_t>(kRows))
                    throw std::runtime_error("our fetch returned too few rows");
                });
              },
              ours.pid());
        },
        "Firebird",
        [&] {
          return measure([&] { together(clients, [&] { peerFetch(peer, select); }); }, peer.server.pid());
        });
    const double rows = static_cast<double>(clients) * kRows;
    printSide(a, rows, "rows/s");
    printSide(b, rows, "rows/s");
    printRatio(a, b);
    const Spread share = wallRatio(b, a);  // Firebird's time over ours: our rows/s over Firebird's
    TableRow row = peerRow(std::to_string(clients) + (clients == 1 ? " client" : " clients") +
                           " at once, 100,000 rows each " + shortLabel + ", rows/s");
    row.value = withUnit(rows / spreadOf(a.walls()).median, "rows/s", 0);
    row.baseline = withUnit(rows / spreadOf(b.walls()).median, "rows/s", 0) + " (Firebird)";
    row.ratio = share.median;
    row.ratioSpread = share;
    row.goal = ratioGoal(">=", 1);
    row.met = share.median >= 1;
    tableRows.push_back(row);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (isMethodServerChild(argc, argv)) return serveMethodsInChild(argc, argv);
  const int rounds = argc > 1 ? std::stoi(argv[1]) : 3;
  const std::vector<int> counts = parseCounts(argc > 2 ? argv[2] : "1,8,32");
  const bool scalingBlob = argc > 3 && std::string(argv[3]) == "yes";
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  signal(SIGPIPE, SIG_IGN);
  raiseDescriptorLimit();
  try {
    if (!test::FirebirdServer::installed())
      throw std::runtime_error("no Firebird server program at " + test::FirebirdServer::binary());
    // The Firebird server runs as its own user (when this runs as root) and
    // shares the lock folder of every engine that opens the database: the
    // tests' root and lock folder are set up for exactly that.
    test::initTestFirebird();
    LibraryBench library("peer");
    prepareContainerLibrary(library);
    // Firebird's packaged server (Super) holds its databases for itself:
    // it reads a copy of the library, in a folder its user may write.
    test::TempDir peerFolder("ostrel-bench-peer");
    const fs::path peerDatabase = peerFolder.path() / "peer.fdb";
    fs::copy_file(library.database(), peerDatabase);
    test::letServerUserIn(peerFolder.path());
    test::FirebirdServer firebird(test::FirebirdServerSettings::Packaged);
    OurServer ours(library.appDir());
    const Peer peer{firebird, firebird.database(peerDatabase)};
    std::printf("rows: %d, rounds: %d; ours: the server container in its own process, port %d, all filters; "
                "Firebird: pid %d, port %d, Debian's packaged %s (client defaults: no wire compression)\n"
                "CPU = this process (the clients) + the server process\n",
                kRows, rounds, ours.port(), static_cast<int>(firebird.pid()), firebird.port(),
                test::FirebirdServer::kPackagedConf);
    // One untimed pass of each warms the page cache and the servers.
    ourFetch(ours.port(), kSelect);
    peerFetch(peer, kSelect);

    std::vector<TableRow> rows;
    singleFetch(ours, peer, "with the text blob column (SUMMARY)", "with the blob", kSelect, kSelect, rounds, true,
                true, rows);
    singleFetch(ours, peer, "with the text blob column; Firebird reads the text as VARCHAR",
                "with the text (Firebird: as VARCHAR)", kSelect, kSelectTextAsVarchar, rounds, false, true, rows);
    singleFetch(ours, peer, "without the blob column", "without the blob", kSelectWithoutBlob, kSelectWithoutBlob,
                rounds, true, false, rows);
    std::printf("\nscaling, %s the blob column:\n", scalingBlob ? "with" : "without");
    scaling(ours, peer, counts, scalingBlob ? std::string(kSelect) : std::string(kSelectWithoutBlob),
            scalingBlob ? "with the blob" : "without the blob", rounds, rows);
    for (const TableRow& row : rows) printTableRow(row);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_peer: %s\n", e.what());
    return 1;
  }
  return 0;
}
