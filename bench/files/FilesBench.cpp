// The file methods over TCP, each beside what it cannot beat:
//
//  1. ExecDownloadReportFiles with many small report files in the data
//     folder, next to zipping the same files with libzip directly.
//  2. A large ExecDownloadDataFile, next to the same number of bytes sent
//     over a raw loopback socket, both with the server side and the client
//     side pinned to two fixed CPUs; and a large ExecUploadDataFile. The
//     server's peak resident-set growth is read for both. The transport
//     without filters is not one the shipped server offers: it shows what
//     the transport itself costs.
//  3. The same download from the shipped server program `ostrel` with the
//     filters it ships (PC1, RSA, ZLibCompression), as a user's client
//     meets it: MB/s and the CPU time of both ends per GiB, beside the pure
//     PC1 cipher run over the same bytes in memory on this machine. PC1 is
//     the protocol's cipher and bounds the download: each byte's keystream
//     depends on the byte before it, so neither end can spread it over
//     several cores; the server enciphers while the client deciphers.
//
// The servers of 1 and 2 run in a child process (this program started
// again with --serve), so their memory and CPU time are their own. Each
// pair runs several rounds in alternating order; medians, spread and CPU
// time are printed. Clients run with glibc's allocator as a user's program
// has it.
//
// The table's rows: each bundle against libzip (goal <= 1.2x), the
// download without filters against the raw socket (goal >= 50%), the
// shipped download against the pure cipher (goal >= 50% of its rate), and
// the server's largest peak RSS growth of all transfers against the 64 MB
// bound.
//
//   bench_files [megabytes=1024] [files=1000] [rounds=5]

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/ContainerBench.h"
#include "bench/common/MethodServerChild.h"
#include "bench/common/Rounds.h"
#include "bench/common/ServiceProcess.h"
#include "bench/common/TableRow.h"
#include "platform/db/FirebirdRoot.h"
#include "platform/db/SqlConnection.h"
#include "platform/rpc/Client.h"
#include "platform/rpc/Server.h"
#include "platform/rpc/filters/Pc1Cipher.h"
#include "server/core/AccountRegistry.h"
#include "server/core/ServerGlobals.h"
#include "server/methods/RemoteMethods.h"
#include "server/methods/ServerMethodsUnit1.h"
#include "tools/setup/ProgramFolderBuilder.h"

using namespace ostrel;
using namespace ostrel::bench;
namespace fs = std::filesystem;


namespace {

const char kKey[] = "bench-key-012345";

// ---- measuring ------------------------------------------------------------


void resetPeakOf(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// ---- the server process ---------------------------------------------------

// A server child; ends when this object goes.
class ServerProcess {
 public:
  ServerProcess(const std::string& appDir, const std::string& filters)
      : filters_(filters), child_(appDir, filters == "all", kKey) {}
  pid_t pid() const { return child_.pid(); }

  std::unique_ptr<rpc::Client> connect() const {
    rpc::ClientOptions o;
    o.port = child_.port();
    o.user = "Lbench";
    o.filterIds = filters_ == "all" ? rpc::defaultFilterIds() : std::vector<std::string>{};
    o.filterSettings.pc1Key = kKey;
    auto client = std::make_unique<rpc::Client>();
    client->connect(o);
    return client;
  }

 private:
  std::string filters_;
  MethodServerChild child_;
};

// ---- data -----------------------------------------------------------------

class CountingSink : public rpc::ByteSink {
 public:
  void write(const char*, std::size_t size) override { bytes += size; }
  std::uint64_t bytes = 0;
};

// Report-like text: words and numbers, a few KB each.
std::string reportText(std::mt19937& random) {
  static const char* words[] = {"Band", "Title", "Author", "Copies", "Shelf", "Line", "Font=Arial",
                                "Left=", "Top=", "Width=", "Height=", "Memo", "Field", "Page", "Header"};
  std::string text;
  const std::size_t size = 1000 + random() % 4000;
  while (text.size() < size) {
    text += words[random() % 15];
    text += std::to_string(random() % 1000);
    text += (random() % 8 == 0) ? "\r\n" : " ";
  }
  return text;
}

void writeFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The definition files ExecDownloadReportFiles takes, in its order.
std::vector<fs::path> writeReportFiles(const fs::path& dataDir, int files) {
  std::mt19937 random(11);
  std::vector<fs::path> paths;
  for (const char* name : {"custview.ini", "labels.ini", "reports.ini", "stat.ini"}) {
    writeFile(dataDir / name, reportText(random));
    paths.push_back(dataDir / name);
  }
  std::vector<std::string> reports;
  for (int i = 0; i < files; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "report%04d.rpt", i);
    reports.push_back(name);
    writeFile(dataDir / name, reportText(random));
  }
  std::sort(reports.begin(), reports.end());
  for (const auto& r : reports) paths.push_back(dataDir / r);
  return paths;
}

// libzip on its own: the same files into one archive, deflated, with their
// times and UTF-8 names.
std::uint64_t zipDirectly(const std::vector<fs::path>& files, const fs::path& archive) {
  fs::remove(archive);
  int error = 0;
  zip_t* z = zip_open(archive.c_str(), ZIP_CREATE | ZIP_EXCL, &error);
  if (z == nullptr) throw std::runtime_error("zip_open");
  for (const auto& file : files) {
    zip_source_t* source = zip_source_file(z, file.c_str(), 0, -1);
    const zip_int64_t index = zip_file_add(z, file.filename().c_str(), source, ZIP_FL_ENC_UTF_8);
    if (source == nullptr || index < 0) throw std::runtime_error("zip_file_add");
    zip_set_file_compression(z, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0);
    struct stat st {};
    ::stat(file.c_str(), &st);
    zip_file_set_mtime(z, static_cast<zip_uint64_t>(index), st.st_mtime, 0);
  }
  if (zip_close(z) != 0) throw std::runtime_error("zip_close");
  return fs::file_size(archive);
}

void writeLargeFile(const fs::path& path, std::uint64_t bytes) {
  std::string block(1 << 20, '\0');
  std::mt19937_64 random(5);
  for (std::size_t i = 0; i < block.size(); i += 8) {
    const std::uint64_t v = random();
    std::memcpy(block.data() + i, &v, 8);
  }
  std::ofstream out(path, std::ios::binary);
  for (std::uint64_t done = 0; done < bytes; done += block.size()) {
    out.write(block.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), bytes - done)));
  }
}

// ---- raw loopback ---------------------------------------------------------

// Sends `bytes` from memory to one client, as the transport benchmark's
// raw figure does.
struct RawSender {
  RawSender(std::uint64_t bytes, const std::string& block) : acceptor(io, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread = std::thread([this, bytes, &block] {
      asio::ip::tcp::socket s(io);
      acceptor.accept(s);
      rpc::Socket socket(std::move(s));
      socket.applyOptions(rpc::SocketOptions{});
      for (std::uint64_t left = bytes; left > 0;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
        socket.writeAll(block.data(), n);
        left -= n;
      }
    });
  }
  ~RawSender() { thread.join(); }
  std::uint64_t receive(std::uint64_t bytes) {
    asio::ip::tcp::socket s(io);
    s.connect(acceptor.local_endpoint());
    rpc::Socket socket(std::move(s));
    socket.applyOptions(rpc::SocketOptions{});
    std::vector<char> buffer(64 * 1024);
    std::uint64_t got = 0;
    while (got < bytes) {
      const std::size_t n = socket.readSome(buffer.data(), buffer.size(), {});
      if (n == 0) break;
      got += n;
    }
    return got;
  }
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor;
  std::thread thread;
};

// ---- the benchmarks -------------------------------------------------------

void benchReports(const std::string& appDir, const fs::path& dataDir, const fs::path& work, int files, int rounds,
                  std::vector<TableRow>& rows) {
  const auto sources = writeReportFiles(dataDir, files);
  std::printf("\n1. ExecDownloadReportFiles, %d report files plus 4 ini files, beside libzip on its own\n", files);
  for (const char* filters : {"none", "all"}) {
    ServerProcess server(appDir, filters);
    auto client = server.connect();
    std::uint64_t archiveBytes = 0, zipBytes = 0;
    auto runOurs = [&] {
      return measure(
          [&] {
            CountingSink sink;
            const rpc::CallResult r = client->call("ExecDownloadReportFiles", {}, &sink);
            if (!r.hasStream) throw std::runtime_error("no reports bundle");
            archiveBytes = sink.bytes;
          },
          server.pid());
    };
    auto runDirect = [&] { return measure([&] { zipBytes = zipDirectly(sources, work / "direct.zip"); }); };
    runOurs();  // warms the page cache and the session
    runDirect();
    std::printf(" filters %s:\n", filters);
    const auto [ours, direct] =
        alternate(rounds, "ExecDownloadReportFiles over TCP", runOurs, "libzip writing the same archive", runDirect);
    std::printf("  archive %llu bytes (libzip on its own: %llu bytes)\n", static_cast<unsigned long long>(archiveBytes),
                static_cast<unsigned long long>(zipBytes));
    printSide(ours);
    printSide(direct);
    printRatio(ours, direct);
    std::printf("  (goal: wall ratio <= 1.2x)\n");
    rows.push_back(pairedTimeRow("files",
                                 "bundle of " + std::to_string(files) + " report files, filters " + filters + ", wall",
                                 ours, direct, 1.2));
  }
}

void benchLargeFile(const std::string& appDir, const fs::path& dataDir, const fs::path& work, std::uint64_t megabytes,
                    int rounds, std::vector<TableRow>& rows) {
  long largestPeak = 0;  // KB, over every transfer
  const std::uint64_t bytes = megabytes << 20;
  writeLargeFile(dataDir / "large.dat", bytes);
  std::string block(64 * 1024, '\0');
  std::mt19937_64 random(42);
  for (auto& c : block) c = static_cast<char>(random());
  const double mb = static_cast<double>(bytes) / (1 << 20);

  std::printf("\n2. %llu MB ExecDownloadDataFile beside a raw loopback socket; %llu MB ExecUploadDataFile\n",
              static_cast<unsigned long long>(megabytes), static_cast<unsigned long long>(megabytes));
  // Both sides pinned as the transport benchmark pins them: the server
  // process and the raw sender's thread to one CPU, the receiving client to
  // another; left to the scheduler, the raw figure alone varies severalfold.
  const CpuPlacement placement;
  std::printf("  %s\n", placement.describe().c_str());
  for (const char* filters : {"none", "all"}) {
    placement.server();
    ServerProcess server(appDir, filters);
    placement.client();
    auto client = server.connect();
    const long rssStart = statusKbOf(server.pid(), "VmRSS");
    resetPeakOf(server.pid());
    auto runOurs = [&] {
      return measure(
          [&] {
            CountingSink sink;
            const rpc::CallResult r = client->call("ExecDownloadDataFile", {rpc::Arg::text("large.dat")}, &sink);
            if (sink.bytes != bytes || r.outs[0].asInt64() != static_cast<std::int64_t>(bytes))
              throw std::runtime_error("short download");
          },
          server.pid());
    };
    auto runRaw = [&] {
      placement.server();
      RawSender sender(bytes, block);
      placement.client();
      return measure([&] {
        if (sender.receive(bytes) != bytes) throw std::runtime_error("short raw transfer");
      });
    };
    std::printf(" filters %s:\n", filters);
    const auto [ours, raw] = alternate(rounds, "ExecDownloadDataFile over TCP", runOurs, "raw loopback socket", runRaw);
    const long downloadPeak = statusKbOf(server.pid(), "VmHWM") - rssStart;
    printSide(ours, mb, "MB/s");
    printSide(raw, mb, "MB/s");
    std::vector<double> shares;
    for (std::size_t i = 0; i < ours.samples.size(); ++i) shares.push_back(raw.samples[i].wall / ours.samples[i].wall);
    const Spread s = spreadOf(shares);
    std::printf("  %.0f%% of raw throughput (%.0f..%.0f%%) (goal >= 50%% without filters)\n", 100 * s.median,
                100 * s.low, 100 * s.high);
    if (std::string(filters) == "none") {
      TableRow row;
      row.benchmark = "files";
      row.figure = std::to_string(megabytes) + " MB ExecDownloadDataFile, no filters (bare transport, not shipped)";
      row.value = withUnit(mb / spreadOf(ours.walls()).median, "MB/s", 0);
      row.baseline = withUnit(mb / spreadOf(raw.walls()).median, "MB/s", 0) + " (raw loopback socket)";
      row.ratio = s.median;
      row.ratioSpread = s;
      row.goal = ratioGoal(">=", 0.5);
      row.met = s.median >= 0.5;
      rows.push_back(row);
    }
    std::printf("  server peak RSS growth over the downloads: %.1f MB (goal < 64 MB)\n", downloadPeak / 1024.0);

    // Upload of the same size from a file on the client side.
    const long rssBeforeUpload = statusKbOf(server.pid(), "VmRSS");
    resetPeakOf(server.pid());
    const fs::path source = work / "upload.dat";
    if (!fs::exists(source)) writeLargeFile(source, bytes);
    const Sample up = measure(
        [&] {
          const rpc::CallResult r =
              client->call("ExecUploadDataFile", {rpc::Arg::text("uploaded.dat"), rpc::Arg::file(source)});
          if (!r.result.asBoolean()) throw std::runtime_error("upload failed");
        },
        server.pid());
    const long uploadPeak = statusKbOf(server.pid(), "VmHWM") - rssBeforeUpload;
    largestPeak = std::max({largestPeak, downloadPeak, uploadPeak});
    std::printf("  ExecUploadDataFile: %.2f s wall, %.2f s CPU (both ends), %.0f MB/s; server peak RSS growth %.1f MB (goal < 64 MB)\n",
                up.wall, up.cpu, mb / up.wall, uploadPeak / 1024.0);
    fs::remove(dataDir / "uploaded.dat");
  }
  placement.release();
  rows.push_back(memoryBoundRow("files", "server peak RSS growth, largest of the downloads and uploads",
                                largestPeak / 1024.0, 64));
}

// The pure PC1 cipher over `bytes` bytes in memory, one direction, in
// 1 MB pieces: its rate on this machine, in bytes per second of CPU.
double pureCipherRate(std::uint64_t bytes, const std::string& block) {
  rpc::Pc1Cipher cipher(std::string(16, 'k'));
  std::string piece = block;
  const double cpu0 = threadCpuSeconds();
  for (std::uint64_t done = 0; done < bytes; done += piece.size()) cipher.encrypt(piece);
  return static_cast<double>(bytes) / (threadCpuSeconds() - cpu0);
}

void benchShippedDownload(const std::string& appDir, const fs::path& work, std::uint64_t megabytes, int rounds,
                          std::vector<TableRow>& rows) {
  const std::uint64_t bytes = megabytes << 20;
  const double mb = static_cast<double>(bytes) / (1 << 20);
  std::printf("\n3. %llu MB ExecDownloadDataFile from the shipped ostrel, its filters (PC1, RSA, ZLibCompression), "
              "beside the pure PC1 cipher in memory\n",
              static_cast<unsigned long long>(megabytes));
  {
    db::SqlConnection conn;
    conn.setParams({{"Database", appDir + "db/db.fdb"}, {"User_Name", "SYSDBA"}});
    conn.execute("UPDATE OPTIONS SET ADMIN_ID = 'bench', ADMIN_PASS = 'bench-pass'");
    conn.close();
    std::ofstream(appDir + "ostrel.ini") << "[Server]\r\nPort=0\r\n";
  }
  ServiceProcess server(OSTREL_PROGRAM, appDir, work);
  rpc::Client client;
  client.connect(benchClientOptions(server.port()));
  std::string block(1 << 20, '\0');
  std::mt19937_64 random(7);
  for (auto& c : block) c = static_cast<char>(random());
  std::vector<double> rates, cpuPerGib, cipherRates;
  auto download = [&] {
    CountingSink sink;
    const rpc::CallResult r = client.call("ExecDownloadDataFile", {rpc::Arg::text("large.dat")}, &sink);
    if (sink.bytes != bytes || r.outs[0].asInt64() != static_cast<std::int64_t>(bytes))
      throw std::runtime_error("short download");
  };
  download();  // warms the page cache and the session
  for (int round = 1; round <= rounds; ++round) {
    const Sample s = measure(download, server.pid());
    const double cipher = pureCipherRate(bytes, block) / (1 << 20);
    rates.push_back(mb / s.wall);
    cpuPerGib.push_back(s.cpu / (mb / 1024));
    cipherRates.push_back(cipher);
    std::printf("  round %d: %.2f s, %.0f MB/s, CPU %.2f s (both ends), %.2f s per GiB; pure PC1 %.0f MB/s\n", round,
                s.wall, rates.back(), s.cpu, cpuPerGib.back(), cipher);
  }
  client.close();
  server.stop();
  const Spread rate = spreadOf(rates), cpu = spreadOf(cpuPerGib), cipher = spreadOf(cipherRates);
  std::printf("  median %.0f MB/s (%.0f..%.0f), CPU of both ends %.2f s per GiB (%.2f..%.2f); pure PC1 %.0f MB/s "
              "(%.2f s per GiB each way)\n",
              rate.median, rate.low, rate.high, cpu.median, cpu.low, cpu.high, cipher.median, 1024 / cipher.median);
  TableRow row;
  row.benchmark = "files";
  row.figure = std::to_string(megabytes) + " MB ExecDownloadDataFile, shipped ostrel and filters (bound: PC1), " +
               withUnit(cpu.median, "s", 2) + " CPU per GiB both ends";
  row.value = withUnit(rate.median, "MB/s", 0);
  row.baseline = withUnit(cipher.median, "MB/s", 0) + " (pure PC1 cipher, one core)";
  row.ratio = rate.median / cipher.median;
  row.ratioSpread = Spread{row.ratio, rate.low / cipher.median, rate.high / cipher.median};
  row.goal = ratioGoal(">=", 0.5);
  row.met = row.ratio >= 0.5;
  rows.push_back(row);
}

}  // namespace

int main(int argc, char** argv) {
  if (isMethodServerChild(argc, argv)) return serveMethodsInChild(argc, argv);
  const std::uint64_t megabytes = argc > 1 ? std::stoull(argv[1]) : 1024;
  const int files = argc > 2 ? std::stoi(argv[2]) : 1000;
  const int rounds = argc > 3 ? std::stoi(argv[3]) : kDefaultRounds;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  signal(SIGPIPE, SIG_IGN);

  const fs::path work = fs::temp_directory_path() / ("ostrel-bench-files-" + std::to_string(::getpid()));
  int status = 0;
  try {
    fs::create_directories(work);
    if (const char* fb = std::getenv("FIREBIRD"); fb == nullptr || *fb == '\0') {
      if (auto err = db::createFirebirdRoot(work / "firebird"); !err.empty()) throw std::runtime_error(err);
      db::useFirebirdRoot(work / "firebird");  // the server children inherit it
    }
    const auto built = setup::buildProgramFolder(work / "prog");
    const std::string appDir = built.paths.dir();
    methods::setAppDir(appDir);
    methods::InitDataFolders();
    const fs::path dataDir = methods::MainAccount()->folders().DataDbDir;
    std::printf("rounds: %d; server in its own process, client and libzip in this one\n", rounds);
    std::vector<TableRow> rows;
    benchReports(appDir, dataDir, work, files, rounds, rows);
    benchLargeFile(appDir, dataDir, work, megabytes, rounds, rows);
    benchShippedDownload(appDir, work, megabytes, rounds, rows);
    for (const TableRow& row : rows) printTableRow(row);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_files: %s\n", e.what());
    status = 1;
  }
  std::error_code ec;
  fs::remove_all(work, ec);
  return status;
}
