// New-item transfers over TCP against the same work done as plain bound
// statements over one connection.
//
// A program folder whose LIBRARY holds 100,000 items gets 1,000 rows in
// LIBRARY_NEW: half of them carry the title and ISBN of an existing item,
// half are new titles; none has a barcode, so every transfer generates
// one. Each round transfers all of them twice, in alternating order
// (bench_newitems [rounds=5]):
//
//   tcp    a client calls ExecMoveNewItem for each row on a real server
//          (the remote-method module behind the transport, on loopback,
//          with the default filters PC1, RSA and ZLibCompression);
//   plain  one connection runs, per row and in one transaction, the reads
//          and writes a hand-written transfer needs: read the row, look
//          for the item, insert the item (new titles), insert the copy,
//          check the barcode is free, write it.
//
// Both sides run in this process, so the process CPU time of the tcp side
// holds the client's and the server's work together. Goal: the tcp side's
// wall time at most 3 times the plain side's.

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "bench/common/LibraryRows.h"
#include "bench/common/Rounds.h"
#include "bench/common/TableRow.h"
#include "platform/db/SqlConnection.h"
#include "platform/db/SqlDataSet.h"
#include "platform/db/SqlTransaction.h"
#include "platform/db/ValueConversion.h"
#include "platform/rpc/Client.h"
#include "platform/rpc/Server.h"
#include "platform/service/AllocatorTuning.h"
#include "server/core/AccountRegistry.h"
#include "server/core/ServerGlobals.h"
#include "server/methods/RemoteMethods.h"
#include "server/methods/ServerMethodsUnit1.h"

using namespace ostrel;
using namespace ostrel::bench;

namespace {

constexpr int kTransfers = 1000;
const char kKey[] = "bench-key-012345";
const char kPrefix[] = "NB";
constexpr int kLength = 8;

db::SqlConnection& benchConnection(const std::string& database) {
  static db::SqlConnection connection;
  connection.setParams({{"Database", database}, {"User_Name", "SYSDBA"}, {"ServerCharSet", "UTF8"}});
  return connection;
}

// Rows 1 .. kTransfers of LIBRARY_NEW: odd ones name an existing item.
void fillNewRows(db::SqlConnection& conn) {
  conn.executeDirect(
      "EXECUTE BLOCK AS DECLARE I INTEGER = 1; BEGIN"
      " WHILE (I <= " + std::to_string(kTransfers) + ") DO BEGIN"
      "  IF (MOD(I, 2) = 1) THEN"
      "   INSERT INTO LIBRARY_NEW (ID, TITLE, AUTHOR, ISBN, PUB_YEAR, ITEM_TYPE, LOCATION)"
      "    VALUES (0, 'Title of the book number ' || (:I * 37), 'Author', '978-3-16-' || LPAD(:I * 37, 6, '0'),"
      "    2001, 'UNIQUE', 'Shelf ' || MOD(:I, 20));"
      "  ELSE"
      "   INSERT INTO LIBRARY_NEW (ID, TITLE, AUTHOR, ISBN, PUB_YEAR, ITEM_TYPE, LOCATION)"
      "    VALUES (0, 'A new acquisition ' || :I, 'New author', '979-8-' || LPAD(:I, 7, '0'),"
      "    2024, 'UNIQUE', 'Shelf ' || MOD(:I, 20));"
      "  I = I + 1; END END");
}

// Before each side's run: no copies, and the new titles not yet items, so
// that both sides do the same work every round.
void resetCatalogue(db::SqlConnection& conn) {
  conn.executeDirect("DELETE FROM LIB_COPIES");
  conn.executeDirect("DELETE FROM LIBRARY WHERE TITLE STARTING WITH 'A new acquisition'");
  // Sweep the deleted versions now rather than inside the next timed run.
  for (const char* table : {"LIB_COPIES", "LIBRARY"}) {
    db::SqlDataSet count(&conn);
    count.setCommandText(std::string("SELECT COUNT(*) FROM ") + table);
    count.open();
    count.rows();
  }
}

std::unique_ptr<rpc::Server> startServer() {
  rpc::ServerConfig config;
  config.address = "127.0.0.1";
  config.port = 0;
  config.filterSettings.pc1Key = kKey;
  rpc::MethodRegistry methods;
  methods::RegisterServerMethods(methods);
  auto server = std::make_unique<rpc::Server>(
      config, std::move(methods),
      [](rpc::Session&) { return std::make_unique<methods::TServerMethods1>(methods::MainAccount()); });
  server->start();
  return server;
}

// Every row through ExecMoveNewItem on one session; returns the counters'
// sum (items + copies + barcodes).
int tcpTransfers(std::uint16_t port) {
  rpc::FilterSettings settings;
  settings.pc1Key = kKey;
  rpc::Client client;
  client.connect("127.0.0.1", port, "Lbench", "", {}, rpc::defaultFilterIds(), settings);
  int items = 0, copies = 0, barcodes = 0;
  for (int id = 1; id <= kTransfers; ++id) {
    const rpc::CallResult r = client.call(
        "ExecMoveNewItem",
        {rpc::Arg::integer(items), rpc::Arg::integer(copies), rpc::Arg::integer(barcodes), rpc::Arg::integer(id),
         rpc::Arg::text("BARCODE"), rpc::Arg::integer(0), rpc::Arg::text("ISBN"), rpc::Arg::text("TITLE"),
         rpc::Arg::text(""), rpc::Arg::text(""), rpc::Arg::text(kPrefix), rpc::Arg::integer(kLength),
         rpc::Arg::boolean(false)});
    if (!r.result.asBoolean()) throw std::runtime_error("a transfer failed");
    items = r.outs[0].asInteger();
    copies = r.outs[1].asInteger();
    barcodes = r.outs[2].asInteger();
  }
  client.close();
  return items + copies + barcodes;
}

std::int32_t intOf(const data::Value& v) { return static_cast<std::int32_t>(db::toInt64(v).value_or(0)); }

// The same transfers as plain bound statements, one transaction each.
int plainTransfers(db::SqlConnection& conn) {
  int items = 0, copies = 0, barcodes = 0;
  for (int id = 1; id <= kTransfers; ++id) {
    db::SqlTransaction tra(conn);
    const auto row =
        tra.run("SELECT TITLE, AUTHOR, ISBN, PUB_YEAR, ITEM_TYPE, LOCATION FROM LIBRARY_NEW WHERE ID = ?", {id})
            .rows.at(0);
    const auto match = tra.run("SELECT FIRST 1 IDNO FROM LIBRARY WHERE TITLE = ? AND ISBN = ? ORDER BY 1",
                               {row[0], row[2]});
    std::int32_t idno;
    if (!match.rows.empty()) {
      idno = intOf(match.rows[0][0]);
    } else {
      idno = intOf(tra.run("INSERT INTO LIBRARY (IDNO, TITLE, AUTHOR, ISBN, PUB_YEAR) VALUES (0, ?, ?, ?, ?)"
                           " RETURNING IDNO",
                           {row[0], row[1], row[2], row[3]})
                       .rows.at(0)
                       .at(0));
      ++items;
    }
    const std::int32_t copyId =
        intOf(tra.run("INSERT INTO LIB_COPIES (ID, IDNO, ITEM_TYPE, LOCATION) VALUES (0, ?, ?, ?) RETURNING ID",
                      {idno, row[4], row[5]})
                  .rows.at(0)
                  .at(0));
    ++copies;
    char code[32];
    std::snprintf(code, sizeof code, "%s%0*d", kPrefix, kLength, copyId % 100000000);
    if (!tra.run("SELECT FIRST 1 1 FROM LIB_COPIES WHERE BARCODE = ?", {std::string(code)}).rows.empty())
      throw std::runtime_error("barcode taken");
    tra.run("UPDATE LIB_COPIES SET BARCODE = ?, COPY_NOTES = ?, PRINT_C = ? WHERE ID = ?",
            {std::string(code), std::string("new barcode"), std::string("Y"), copyId});
    ++barcodes;
    tra.commit();
  }
  return items + copies + barcodes;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::stoi(argv[1]) : kDefaultRounds;
  ostrel::service::tuneAllocatorForServer();
  try {
    LibraryBench library("newitems");
    methods::setAppDir(library.appDir());
    methods::InitDataFolders();
    db::SqlConnection& plain = benchConnection(library.database());
    fillNewRows(plain);
    auto server = startServer();
    std::printf("items: %d, transfers per side and round: %d (half matching an item, all with a generated barcode)\n",
                kRows, kTransfers);

    // One untimed pass of each warms the caches.
    resetCatalogue(plain);
    tcpTransfers(server->port());
    resetCatalogue(plain);
    plainTransfers(plain);

    std::vector<int> tcpSums, plainSums;
    const auto [tcp, bare] = alternate(
        rounds, "tcp",
        [&] {
          resetCatalogue(plain);
          return measure([&] { tcpSums.push_back(tcpTransfers(server->port())); });
        },
        "plain",
        [&] {
          resetCatalogue(plain);
          return measure([&] { plainSums.push_back(plainTransfers(plain)); });
        });
    if (tcpSums != plainSums) throw std::runtime_error("the two sides wrote different counts");
    printSide(tcp, kTransfers, "transfers/s");
    printSide(bare, kTransfers, "transfers/s");
    printRatio(tcp, bare);
    printTableRow(pairedTimeRow("newitems", "1,000 new-item transfers over TCP, all filters, wall", tcp, bare, 3.0));
    plain.close();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_newitems: %s\n", e.what());
    return 1;
  }
  return 0;
}
