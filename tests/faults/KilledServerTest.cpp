// The server killed with SIGKILL (its whole process group, as a service
// manager ends a unit) in the middle of a backup, a restore, an upload and
// a bundle build. After a restart every database passes a full
// validation, no half-written file is listed or served, the busy flag is
// gone and the next request of the same kind runs.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/rpc/RpcError.h"
#include "server/core/MadeFiles.h"
#include "tests/faults/RunningService.h"
#include "tests/server/container/BackupTestSupport.h"
#include "tests/server/container/ContainerFixture.h"

namespace stdfs = std::filesystem;

namespace ostrel::test {
namespace {

using rpc::Arg;

class KilledServerTest : public ::testing::Test {
 protected:
  // Enough rows that the backup tool runs a good while on the library.
  void fillLibrary() {
    executeOnDatabase(folder.libraryDb(),
                      "EXECUTE BLOCK AS DECLARE i INTEGER = 0; BEGIN WHILE (i < 40000) DO BEGIN "
                      "INSERT INTO LIBRARY (IDNO, TITLE, AUTHOR, SUBJECTS, KEYWORDS) VALUES (0, 'Title ' || :i, "
                      "LPAD('', 200, 'a'), LPAD('', 400, 's'), LPAD('', 400, 'k')); i = i + 1; END END");
  }
  void request(const std::string& lines) { writeFile(folder.path() / "ostrel_br.ini", "[db.fdb]\r\n" + lines); }
  std::string requestFile() const { return readFile(folder.path() / "ostrel_br.ini"); }
  bool busyFlagExists() const { return stdfs::exists(folder.paths().dbDir / "backup.$$$"); }
  static bool nonEmpty(const stdfs::path& file) {
    std::error_code ec;
    return stdfs::file_size(file, ec) > 0 && !ec;
  }
  rpc::CallResult downloadData(rpc::Client& client, const std::string& name) {
    return client.call("ExecDownloadDataFile", {Arg::text(name)});
  }
  static std::string content(const rpc::CallResult& got) {
    return got.hasStream && got.result.asStream() ? rpc::readAll(*got.result.asStream()) : "<none>";
  }

  ProgramFolder folder;
  RunningService service{folder};
};

TEST_F(KilledServerTest, DuringABackupTheNextStartEndsTheBackupModeAndTheNextBackupRuns) {
  fillLibrary();
  addMark(folder.libraryDb(), "before-mark");
  request("Backup=y\r\n");
  const stdfs::path workingLog = folder.paths().dataDbDir / "last_backup.log.part";

  service.launch();  // the start-up runs the backup before it listens
  ASSERT_TRUE(eventually([&] { return busyFlagExists() && nonEmpty(workingLog); })) << service.output();
  ASSERT_TRUE(service.kill()) << "a process of the server's group outlived the kill";
  ASSERT_TRUE(busyFlagExists());
  ASSERT_NE(backupState(folder.libraryDb()), 0);  // the kill left the library in backup mode

  // The operator takes the request back: nothing at start-up runs a backup.
  request("Backup=n\r\n");
  ASSERT_TRUE(service.start()) << service.output();
  EXPECT_FALSE(busyFlagExists());
  {
    // What was cut off is neither listed nor served as a backup.
    auto client = service.connect();
    EXPECT_EQ(client->call("ExecGetBackupFiles", {Arg::boolean(false)}).result.asText(), "");
    EXPECT_EQ(client->call("ExecGetBackupFiles", {Arg::boolean(true)}).result.asText(), "");
    client->close();
  }
  ASSERT_TRUE(service.stop()) << service.output();
  EXPECT_EQ(backupState(folder.libraryDb()), 0) << service.output();
  EXPECT_NE(service.output().find("backup mode"), std::string::npos) << service.output();
  EXPECT_EQ(databaseValidationErrors(folder), "");
  EXPECT_EQ(marks(folder.libraryDb()), std::vector<std::string>{"before-mark"});

  // A new backup request runs to its end.
  request("Backup=y\r\n");
  ASSERT_TRUE(service.start()) << service.output();
  ASSERT_TRUE(service.stop()) << service.output();
  EXPECT_EQ(requestFile(), "[db.fdb]\r\nBackup=n\r\n") << service.output();
  EXPECT_NE(readFile(folder.paths().dataDbDir / "last_backup.log").find("closing file, committing, and finishing"),
            std::string::npos);
  EXPECT_EQ(marksOfBackup(folder.paths().backupDir / ("db_" + today() + ".fdb")),
            std::vector<std::string>{"before-mark"});
  EXPECT_EQ(backupState(folder.libraryDb()), 0);
}

TEST_F(KilledServerTest, DuringARestoreTheLiveDatabaseStaysAndNothingHalfRestoredIsSwappedIn) {
  fillLibrary();
  addMark(folder.libraryDb(), "backed-up-mark");
  const std::string backupName = "db_20200101.fdb";
  const auto made = runTool({"gbak", "-b", folder.libraryDb().string(), (folder.paths().backupDir / backupName).string()});
  ASSERT_EQ(made.exitCode, 0) << made.output;
  // As the server records the backups it makes: it restores no other.
  methods::MadeFiles(folder.path().string() + "/").record((folder.paths().backupDir / backupName).string());
  addMark(folder.libraryDb(), "live-mark");
  request("Restore=y\r\nRestoreFrom=" + backupName + "\r\n");
  const stdfs::path restoring = folder.paths().dbDir / "tmp";

  service.launch();
  ASSERT_TRUE(eventually([&] { return busyFlagExists() && !pathsContaining(restoring, "db.fdb").empty(); }))
      << service.output();
  ASSERT_TRUE(service.kill()) << "a process of the server's group outlived the kill";

  // Taken back: the restart must not finish what was cut off by itself.
  request("Restore=n\r\nRestoreFrom=" + backupName + "\r\n");
  ASSERT_TRUE(service.start()) << service.output();
  EXPECT_FALSE(busyFlagExists());
  ASSERT_TRUE(service.stop()) << service.output();
  EXPECT_EQ(marks(folder.libraryDb()), (std::vector<std::string>{"backed-up-mark", "live-mark"}));
  EXPECT_EQ(databaseValidationErrors(folder), "");
  // Nothing half restored waits to be put in place of the live database.
  EXPECT_EQ(fileNames(restoring), std::vector<std::string>{});

  // The restore asked for again runs to its end.
  request("Restore=y\r\nRestoreFrom=" + backupName + "\r\n");
  ASSERT_TRUE(service.start()) << service.output();
  ASSERT_TRUE(service.stop()) << service.output();
  EXPECT_EQ(marks(folder.libraryDb()), std::vector<std::string>{"backed-up-mark"}) << service.output();
  EXPECT_EQ(databaseValidationErrors(folder), "");
}

// The stat line of the process in `processDir`, or "" once it is gone: a process may end
// (and be reaped) between listing /proc and reading its entry.
std::string statOf(const stdfs::path& processDir) {
  std::ifstream in(processDir / "stat");
  std::string line;
  std::getline(in, line);
  return line;
}

// The process ids of the running processes (zombies left out) named
// `name` whose parent is `parent`.
std::vector<pid_t> childrenNamed(pid_t parent, const std::string& name) {
  std::vector<pid_t> found;
  for (const auto& entry : stdfs::directory_iterator("/proc")) {
    const std::string id = entry.path().filename().string();
    if (id.find_first_not_of("0123456789") != std::string::npos) continue;
    // "pid (comm) state ppid ...": comm may hold blanks, so read from its ")".
    const std::string stat = statOf(entry.path());
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    if (stat.substr(open + 1, close - open - 1) == name && ppid == parent && state != 'Z')
      found.push_back(static_cast<pid_t>(std::stoi(id)));
  }
  return found;
}

bool running(pid_t pid) {
  const std::string stat = statOf("/proc/" + std::to_string(pid));
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

TEST_F(KilledServerTest, TheBackupToolEndsWithAKilledServer) {
  fillLibrary();
  request("Backup=y\r\n");
  const stdfs::path workingLog = folder.paths().dataDbDir / "last_backup.log.part";
  service.launch();
  ASSERT_TRUE(eventually([&] { return busyFlagExists() && nonEmpty(workingLog); })) << service.output();
  // Only the server's own process is killed, not its group.
  const std::vector<pid_t> tools = childrenNamed(service.pid(), "gbak");
  ASSERT_EQ(tools.size(), 1u) << service.output();
  service.killProgramOnly();
  EXPECT_TRUE(eventually([&] { return !running(tools[0]); })) << "the backup tool outlived the server";
  ::waitpid(tools[0], nullptr, WNOHANG);  // a child of this process once the server is gone
  // Ended with the server, not at the end of its work.
  EXPECT_EQ(readFile(workingLog).find("closing file, committing, and finishing"), std::string::npos);

  // The next start is not held up by a tool still at work on the library.
  request("Backup=n\r\n");
  ASSERT_TRUE(service.start()) << service.output();
  ASSERT_TRUE(service.stop()) << service.output();
  EXPECT_EQ(backupState(folder.libraryDb()), 0) << service.output();
}

// A hosted account's engine starts with the account's first login, ends
// when the server stops, and dies with a killed server: no process is left.
// Whether process `pid` is gone (reaped, or a zombie).
bool ended(pid_t pid) {
  try {
    return !running(pid);
  } catch (const std::exception&) {
    return true;  // no /proc entry left
  }
}

TEST_F(KilledServerTest, AnAccountsEngineEndsWithTheServer) {
  stdfs::create_directory(folder.path() / "acme");
  for (const char* sub : {"db", "data"})
    stdfs::copy(folder.path() / "blank_db" / sub, folder.path() / "acme" / sub, stdfs::copy_options::recursive);
  auto engineAfterLogin = [&] {
    rpc::ClientOptions options = service.clientOptions();
    options.uniqueId = "acme";
    rpc::Client client;
    client.connect(options);
    client.call("ExecSQL", {Arg::text("SELECT * FROM OPTIONS")});  // served by the account's engine
    client.close();
    const std::vector<pid_t> engines = childrenNamed(service.pid(), "firebird");
    EXPECT_EQ(engines.size(), 1u) << service.output();
    return engines.empty() ? -1 : engines.front();
  };

  ASSERT_TRUE(service.start()) << service.output();
  EXPECT_TRUE(childrenNamed(service.pid(), "firebird").empty());  // no account has needed one yet
  const pid_t stopped = engineAfterLogin();
  ASSERT_GT(stopped, 0);
  ASSERT_TRUE(service.stop()) << service.output();
  EXPECT_TRUE(ended(stopped)) << "the engine outlived a stopped server";

  ASSERT_TRUE(service.start()) << service.output();
  const pid_t killed = engineAfterLogin();
  ASSERT_GT(killed, 0);
  service.killProgramOnly();
  EXPECT_TRUE(eventually([&] { return ended(killed); })) << "the engine outlived a killed server";
  ::waitpid(killed, nullptr, WNOHANG);
}

// A stream that hands out `total` bytes of 'n', stopping after `pauseAt`
// bytes until release() (or the connection breaks the call).
class PausingSource : public rpc::ByteSource {
 public:
  PausingSource(std::size_t total, std::size_t pauseAt) : total_(total), pauseAt_(pauseAt) {}
  std::size_t read(char* data, std::size_t size) override {
    std::unique_lock lock(mutex_);
    if (sent_ >= pauseAt_ && !released_) {
      paused_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_; });
    }
    const std::size_t limit = sent_ < pauseAt_ ? pauseAt_ : total_;
    const std::size_t n = std::min(size, limit - sent_);
    std::fill(data, data + n, 'n');
    sent_ += n;
    return n;
  }
  std::optional<std::uint64_t> size() const override { return total_; }
  bool waitUntilPaused() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return paused_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  const std::size_t total_, pauseAt_;
  std::size_t sent_ = 0;
  bool paused_ = false, released_ = false;
};

TEST_F(KilledServerTest, DuringAnUploadTheOldFileStaysWholeAndNoPartOfTheNewOneShows) {
  const std::string old(300000, 'o');
  writeFile(folder.paths().dataDbDir / "catalogue.dat", old);
  ASSERT_TRUE(service.start()) << service.output();
  const std::vector<std::string> dataFilesBefore = fileNames(folder.paths().dataDbDir);

  for (const char* method : {"ExecUploadDataFile", "ExecUploadItemPicture"}) {
    SCOPED_TRACE(method);
    const std::string name = std::string(method) == "ExecUploadDataFile" ? "catalogue.dat" : "cover.jpg";
    auto source = std::make_shared<PausingSource>(24u << 20, 12u << 20);  // spooled to disk by the server
    auto client = service.connect();
    std::thread upload([&] {
      try {
        client->call(method, {Arg::text(name), Arg::stream(source)});
      } catch (const std::exception&) {
        // The server went away in the middle: expected.
      }
    });
    const bool paused = source->waitUntilPaused();
    // Half of the stream is on its way; the server has taken what the socket carried.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(service.kill());
    source->release();
    upload.join();
    ASSERT_TRUE(paused);

    ASSERT_TRUE(service.start()) << service.output();
    auto after = service.connect();
    EXPECT_EQ(content(downloadData(*after, "catalogue.dat")), old);
    EXPECT_FALSE(after->call("ExecItemPictureExists", {Arg::text("cover.jpg")}).result.asBoolean());
    after->close();
  }
  ASSERT_TRUE(service.stop()) << service.output();
  EXPECT_EQ(fileNames(folder.paths().dataDbDir), dataFilesBefore);
  EXPECT_EQ(fileNames(folder.paths().dataDbDir / "cover_img"), std::vector<std::string>{});
  EXPECT_EQ(databaseValidationErrors(folder), "");
}

TEST_F(KilledServerTest, DuringABundleBuildNoHalfBuiltArchiveIsListedOrServed) {
  const stdfs::path data = folder.paths().dataDbDir;
  for (const char* f : {"custview.ini", "labels.ini", "reports.ini", "stat.ini"}) writeFile(data / f, f);
  // Many reports of random bytes (stored, not compressed): the build takes a while.
  std::string noise(64 * 1024, '\0');
  unsigned seed = 7;
  for (char& c : noise) c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 16);
  for (int i = 0; i < 1500; ++i) writeFile(data / ("r" + std::to_string(i) + ".rpt"), noise);
  ASSERT_TRUE(service.start()) << service.output();

  {
    auto client = service.connect();
    std::thread build([&] {
      try {
        client->call("ExecDownloadReportFiles", {});
      } catch (const std::exception&) {
        // The server went away in the middle: expected.
      }
    });
    const bool building = eventually([&] { return !pathsContaining(data, "reports.zip").empty(); });
    ASSERT_TRUE(service.kill());
    build.join();
    ASSERT_TRUE(building) << service.output();
  }

  ASSERT_TRUE(service.start()) << service.output();
  auto client = service.connect();
  // Whatever the kill left is not served under any name a client can know.
  for (const std::string& left : pathsContaining(data, "reports.zip")) {
    const std::string name = stdfs::path(left).filename().string();
    EXPECT_EQ(content(downloadData(*client, name)), "<none>") << name;
  }
  // A new build gives the whole archive.
  TempDir local("ostrel-fault-bundle");
  const rpc::CallResult got = client->download("ExecDownloadReportFiles", {}, local.path() / "reports.zip");
  ASSERT_TRUE(got.hasStream);
  EXPECT_EQ(zip::zipEntryNames(local.path() / "reports.zip").size(), 1504u);
  client->close();
  ASSERT_TRUE(service.stop()) << service.output();
  // Nothing half built lies in the data folder, so no backup zips it.
  EXPECT_EQ(pathsContaining(data, "reports.zip"), std::vector<std::string>{(data / "reports.zip").string()});
  EXPECT_EQ(databaseValidationErrors(folder), "");
}

}  // namespace
}  // namespace ostrel::test
