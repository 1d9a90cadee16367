/*
 * Sets up and starts the real server container for benchmarks. prepareContainerLibrary must run
 * first on the library's folder: it writes the admin login that benchClientOptions later logs in
 * with. startBenchContainer then builds the container with loopback-only settings.
 */
#include "bench/common/ContainerBench.h"

#include <chrono>
#include <fstream>
#include <stdexcept>

#include "platform/db/SqlConnection.h"
#include "server/core/AccountRegistry.h"
#include "server/core/Secrets.h"
#include "server/core/ServerGlobals.h"

namespace ostrel::bench {

void prepareContainerLibrary(const LibraryBench& library) {
  methods::setAppDir(library.appDir());
  methods::InitDataFolders();
  db::SqlConnection conn;
  conn.setParam("Database", library.database());
  conn.setParam("User_Name", "SYSDBA");
  // Both admin columns are overwritten in every OPTIONS row.
  conn.execute("UPDATE OPTIONS SET ADMIN_ID = 'bench', ADMIN_PASS = 'bench-pass'");
  conn.close();
  std::ofstream(library.appDir() + "ostrel.ini") << "[Server]\r\nPort=0\r\n";
}

std::unique_ptr<container::TLibServer> startBenchContainer() {
  container::ContainerSettings settings;
  settings.bindAddress = "127.0.0.1";
  // A housekeeping period of an hour keeps automatic ticks out of a benchmark's runs.
  settings.housekeepingPeriod = std::chrono::hours(1);
  // The benchmarks' clients, however many, all come from the loopback address.
  settings.sessionsPerAddress = 100000;
  auto server = std::make_unique<container::TLibServer>(settings);
  // A non-empty startupError means the container did not start, and its text becomes the exception
  // message.
  if (!server->startupError().empty()) throw std::runtime_error(server->startupError());
  return server;
}

rpc::ClientOptions benchClientOptions(std::uint16_t port) {
  rpc::ClientOptions o;
  o.host = "127.0.0.1";
  o.port = port;
  o.user = "Lbench";
  o.password = "bench-pass";
  // The transport key comes from the same source the server uses, so the filters on both ends
  // agree.
  o.filterSettings.pc1Key = methods::TransportKey();
  return o;
}

}  // namespace ostrel::bench
