// A full disk under the data folder during an upload, and under the backup
// folder during a backup: the work fails with a clear result, the old
// files and the database stay whole and the space of the partial file is
// given back. A program folder whose disk client uploads fill keeps
// serving and logging sessions. The disk is a small tmpfs of the test's own.

#include <gtest/gtest.h>

#include <filesystem>
#include <cstdlib>
#include <optional>
#include <set>

#include "platform/db/FirebirdRoot.h"
#include "platform/rpc/RpcError.h"
#include "tests/support/DbCheck.h"
#include "tests/support/TestFirebird.h"

#include "tests/faults/RunningService.h"
#include "tests/faults/SmallDisk.h"
#include "tests/server/container/BackupTestSupport.h"

namespace stdfs = std::filesystem;

namespace ostrel::test {
namespace {

using rpc::Arg;

constexpr std::uint64_t kDiskBytes = 8u << 20;

// An environment variable removed for the object's life.
class UnsetEnv {
 public:
  explicit UnsetEnv(std::string name) : name_(std::move(name)) {
    if (const char* value = std::getenv(name_.c_str())) saved_ = value;
    ::unsetenv(name_.c_str());
  }
  ~UnsetEnv() {
    if (saved_) ::setenv(name_.c_str(), saved_->c_str(), 1);
  }
  UnsetEnv(const UnsetEnv&) = delete;
  UnsetEnv& operator=(const UnsetEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

#define REQUIRE_SMALL_DISK(disk)                                                                          \
  if (!(disk).mounted())                                                                                  \
    GTEST_SKIP() << "a small file system cannot be mounted here (" << (disk).error()                     \
                 << "); the full-disk cases need root or CAP_SYS_ADMIN"

class FullDiskTest : public ::testing::Test {
 protected:
  // The server's options with `lines` added.
  void writeOptions(const std::string& lines) {
    writeFile(folder.path() / "ostrel.ini",
              "Port=" + std::to_string(service.port()) + "\r\nSessionTimeout=60\r\nIPAddrMode=0\r\n" + lines);
  }
  // The refusal a call met, or "" when it was taken.
  static std::string refusalOf(rpc::Client& client, const std::string& method, const std::vector<Arg>& args) {
    try {
      return client.call(method, args).result.asBoolean() ? "" : "<False>";
    } catch (const rpc::RemoteError& e) {
      return e.what();
    }
  }

  // A row of about 1 MB of text in LIBRARY, written by the client's own SQL.
  static void insertLargeRow(rpc::Client& client) {
    client.call("ExecSQLDirect",
                {Arg::text("EXECUTE BLOCK AS DECLARE b BLOB SUB_TYPE TEXT = ''; DECLARE i INTEGER = 0; BEGIN "
                           "WHILE (i < 32) DO BEGIN b = b || LPAD('', 32000, 'x'); i = i + 1; END "
                           "INSERT INTO LIBRARY (IDNO, TITLE, NOTES) VALUES (0, 'large', :b); END")});
  }
  static std::int64_t largeRows(rpc::Client& client) {
    client.call("ExecSQL", {Arg::text("SELECT COUNT(*) FROM LIBRARY WHERE TITLE = 'large'")});
    return std::stoll(data::valueToText(client.fetchProvider("DataSetProvider1").rows.at(0).at(0)));
  }
  // What a statement that writes meets, as a fetch shows it ("" when it wrote).
  static std::string writeRefusal(rpc::Client& client) {
    client.call("ExecSQL", {Arg::text("EXECUTE BLOCK RETURNS (n INTEGER) AS BEGIN "
                                      "INSERT INTO LIBRARY (IDNO, TITLE) VALUES (0, 'probe'); n = 1; SUSPEND; END")});
    try {
      client.fetchProvider("DataSetProvider1");
      return "";
    } catch (const rpc::RemoteError& e) {
      return e.what();
    }
  }

  ProgramFolder folder;
  RunningService service{folder};
};

// An account's databases count against its quota as they grow: once its
// files reach the quota its SQL writes are refused with the reason, reads
// go on, and every row written before stays.
TEST_F(FullDiskTest, SqlThatGrowsALibraryPastTheAccountQuotaIsRefusedWithTheReason) {
  std::uint64_t accountBytes = 0;
  for (const stdfs::path& dir : {folder.paths().dataRoot, folder.paths().dbDir})
    for (const auto& e : stdfs::recursive_directory_iterator(dir))
      if (e.is_regular_file()) accountBytes += e.file_size();
  const std::uint64_t quotaMiB = (accountBytes >> 20) + 8;
  writeOptions("AccountQuotaMB=" + std::to_string(quotaMiB) + "\r\nDiskReserveMB=0\r\n");
  ASSERT_TRUE(service.start()) << service.output();
  auto client = service.connect();
  ASSERT_EQ(writeRefusal(*client), "");
  // The quota is measured every few seconds: writes go on until then.
  std::string refusal;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (refusal.empty() && std::chrono::steady_clock::now() < giveUp) {
    insertLargeRow(*client);
    refusal = writeRefusal(*client);
  }
  EXPECT_NE(refusal.find("The disk quota of this account (" + std::to_string(quotaMiB) + " MiB) is used up"),
            std::string::npos)
      << refusal;
  const std::int64_t written = largeRows(*client);
  EXPECT_GE(written, 1);
  insertLargeRow(*client);
  EXPECT_EQ(largeRows(*client), written);
  client->close();
  ASSERT_TRUE(service.stop()) << service.output();
  EXPECT_EQ(databaseValidationErrors(folder), "");
}

// SQL that grows a library stops at the disk's reserve, so the session log
// keeps room; when something else takes the rest all the same, logins go
// on without their log rows, and the server starts again on the full
// disk. No row whose write was acknowledged is lost.
TEST_F(FullDiskTest, SqlThatFillsTheDiskKeepsTheReserveAndLoginsAndStartsGoOn) {
  constexpr std::uint64_t kReserve = 16u << 20;
  const stdfs::path root = db::programFirebirdRoot(folder.path());
  ASSERT_EQ(db::createFirebirdRoot(root, testUdfFolder()), "");
  std::uint64_t folderBytes = 0;
  for (const auto& e : stdfs::recursive_directory_iterator(folder.path()))
    if (e.is_regular_file()) folderBytes += e.file_size();
  SmallDisk disk(folder.path(), folderBytes + (48u << 20));
  REQUIRE_SMALL_DISK(disk);
  writeOptions("DiskReserveMB=" + std::to_string(kReserve >> 20) + "\r\nAccountQuotaMB=0\r\n");
  const UnsetEnv ownRoot("FIREBIRD"), ownLocks("FIREBIRD_LOCK");
  ASSERT_TRUE(service.start()) << service.output();

  auto client = service.connect();
  std::string refusal;
  for (int i = 0; i < 80 && refusal.empty(); ++i) {
    insertLargeRow(*client);
    refusal = writeRefusal(*client);
  }
  EXPECT_NE(refusal.find("The server's disk is nearly full"), std::string::npos) << refusal;
  const std::int64_t acknowledged = largeRows(*client);
  EXPECT_GT(acknowledged, 8);
  EXPECT_GE(disk.freeBytes(), kReserve / 2);
  client->close();

  // Another writer takes the rest: logins of every kind go on.
  disk.fillUpTo(0);
  int refused = 0;
  std::string firstRefusal;
  for (int i = 0; i < 300; ++i) {
    try {
      auto next = service.connect();
      next->close();
    } catch (const std::exception& e) {
      if (refused++ == 0) firstRefusal = e.what();
    }
  }
  EXPECT_EQ(refused, 0) << firstRefusal;

  ASSERT_TRUE(service.stop()) << service.output();
  disk.fillUpTo(0);
  ASSERT_TRUE(service.start()) << service.output();
  auto restarted = service.connect();
  EXPECT_EQ(largeRows(*restarted), acknowledged);
  restarted->close();
  ASSERT_TRUE(service.stop()) << service.output();
  const stdfs::path lockFolder = db::lockFolderFor(root);
  std::error_code ec;
  if (lockFolder.string().starts_with("/dev/shm/")) stdfs::remove_all(lockFolder, ec);
  EXPECT_EQ(databaseValidationErrors(folder), "");
}

TEST_F(FullDiskTest, AnUploadFailsAndTheOldFileStaysWholeWithItsSpaceGivenBack) {
  const std::string old(1u << 20, 'o');
  writeFile(folder.paths().dataDbDir / "catalogue.dat", old);
  SmallDisk disk(folder.paths().dataDbDir, kDiskBytes);
  REQUIRE_SMALL_DISK(disk);
  disk.fillUpTo(2u << 20);
  const std::uint64_t freeBefore = disk.freeBytes();
  writeOptions("DiskReserveMB=0\r\n");
  ASSERT_TRUE(service.start()) << service.output();

  auto client = service.connect();
  for (const char* method : {"ExecUploadDataFile", "ExecUploadBorrowerPicture"}) {
    SCOPED_TRACE(method);
    const std::string name = std::string(method) == "ExecUploadDataFile" ? "catalogue.dat" : "4711.jpg";
    const std::string refusal = refusalOf(*client, method, {Arg::text(name), Arg::bytes(std::string(4u << 20, 'n'))});
    // Refused before a byte is written, as the stream's size is known.
    EXPECT_NE(refusal.find("The server's disk is nearly full: 2 MiB are free"), std::string::npos) << refusal;
    EXPECT_EQ(disk.freeBytes(), freeBefore);
  }
  const rpc::CallResult got = client->call("ExecDownloadDataFile", {Arg::text("catalogue.dat")});
  ASSERT_TRUE(got.hasStream);
  EXPECT_EQ(rpc::readAll(*got.result.asStream()), old);
  EXPECT_FALSE(client->call("ExecBorrowerPictureExists", {Arg::text("4711.jpg")}).result.asBoolean());
  // A file that fits is still taken.
  EXPECT_TRUE(client->call("ExecUploadDataFile", {Arg::text("small.dat"), Arg::bytes("fits")}).result.asBoolean());
  client->close();
  ASSERT_TRUE(service.stop()) << service.output();
  EXPECT_EQ(pathsContaining(folder.paths().dataDbDir, ".ostrel-"), std::vector<std::string>{});
  EXPECT_EQ(databaseValidationErrors(folder), "");
}

TEST_F(FullDiskTest, ABackupThatDoesNotFitIsRefusedWithItsReasonLoggedAndTheEarlierBackupsStayWhole) {
  addMark(folder.libraryDb(), "kept-mark");
  // Today's earlier backup and an older one, made before the disk fills.
  const stdfs::path backups = folder.paths().backupDir;
  const stdfs::path todays = backups / ("db_" + today() + ".fdb");
  const stdfs::path older = backups / "db_20200101.fdb";
  for (const stdfs::path& backup : {todays, older}) {
    const auto made = runTool({"gbak", "-b", folder.libraryDb().string(), backup.string()});
    ASSERT_EQ(made.exitCode, 0) << made.output;
  }
  const std::string todaysBytes = readFile(todays), olderBytes = readFile(older);
  // Enough rows that the new backup cannot fit in what is left.
  executeOnDatabase(folder.libraryDb(),
                    "EXECUTE BLOCK AS DECLARE i INTEGER = 0; BEGIN WHILE (i < 20000) DO BEGIN "
                    "INSERT INTO LIBRARY (IDNO, TITLE, AUTHOR) VALUES (0, 'Title ' || :i, "
                    "LPAD('', 200, 'a')); i = i + 1; END END");
  SmallDisk disk(backups, kDiskBytes);
  REQUIRE_SMALL_DISK(disk);
  disk.fillUpTo(256u << 10);
  const std::uint64_t freeBefore = disk.freeBytes();
  writeFile(folder.path() / "ostrel_br.ini", "[db.fdb]\r\nBackup=y\r\n");

  writeOptions("DiskReserveMB=0\r\n");
  ASSERT_TRUE(service.start()) << service.output();  // the start-up runs the backup
  ASSERT_TRUE(service.stop()) << service.output();
  // The database does not fit in what is free: the backup is not begun.
  const std::string log = readFile(folder.paths().dataDbDir / "last_backup.log");
  EXPECT_NE(log.find("The backup was not made: The server's disk is nearly full"), std::string::npos) << log;
  EXPECT_NE(service.output().find("was not made"), std::string::npos) << service.output();
  EXPECT_EQ(readFile(todays), todaysBytes);
  EXPECT_EQ(readFile(older), olderBytes);
  EXPECT_EQ(disk.freeBytes(), freeBefore);
  EXPECT_EQ(fileNames(backups), (std::vector<std::string>{"db_20200101.fdb", todays.filename().string(), "filler"}));
  EXPECT_EQ(backupState(folder.libraryDb()), 0);
  EXPECT_EQ(marks(folder.libraryDb()), std::vector<std::string>{"kept-mark"});
  EXPECT_EQ(databaseValidationErrors(folder), "");
}

// Uploads fill the disk of the whole program folder up to the reserve and
// no further; the server goes on answering and logging sessions, also once
// something else has taken the reserve too, ends cleanly and starts again
// on the full disk (its lock files lie off that disk).
TEST_F(FullDiskTest, AProgramFolderWhoseDiskUploadsFillKeepsServingAndLogging) {
  constexpr std::uint64_t kReserve = 16u << 20, kUpload = 8u << 20;
  // The server runs on the program folder's own Firebird root, as
  // installed (this process attaches to nothing while it runs).
  const stdfs::path root = db::programFirebirdRoot(folder.path());
  ASSERT_EQ(db::createFirebirdRoot(root, testUdfFolder()), "");
  std::uint64_t folderBytes = 0;
  for (const auto& e : stdfs::recursive_directory_iterator(folder.path()))
    if (e.is_regular_file()) folderBytes += e.file_size();
  SmallDisk disk(folder.path(), folderBytes + (48u << 20));
  REQUIRE_SMALL_DISK(disk);
  writeOptions("DiskReserveMB=" + std::to_string(kReserve >> 20) + "\r\n");
  const stdfs::path lockFolder = db::lockFolderFor(root);
  const UnsetEnv ownRoot("FIREBIRD"), ownLocks("FIREBIRD_LOCK");
  ASSERT_TRUE(service.start()) << service.output();

  auto client = service.connect();
  std::string refusal;
  int stored = 0;
  for (; stored < 16 && refusal.empty(); ++stored)
    refusal = refusalOf(*client, "ExecUploadDataFile",
                        {Arg::text("fill" + std::to_string(stored) + ".dat"), Arg::bytes(std::string(kUpload, 'f'))});
  EXPECT_NE(refusal.find("nearly full"), std::string::npos) << refusal;
  EXPECT_GT(stored, 1);
  EXPECT_GE(disk.freeBytes(), kReserve - (1u << 20));
  EXPECT_EQ(pathsContaining(folder.path(), ".ostrel-"), std::vector<std::string>{});

  // New sessions log in, work and are logged.
  std::vector<std::string> sessions;
  for (int i = 0; i < 3; ++i) {
    auto next = service.connect();
    EXPECT_EQ(next->call("EchoString", {Arg::text("still here")}).result.asText(), "still here");
    sessions.push_back(next->sessionName());
    next->close();
  }
  // Another writer takes the rest: the server still answers and refuses
  // uploads with their reason.
  disk.fillUpTo(0);
  auto late = service.connect();
  EXPECT_EQ(late->call("EchoString", {Arg::text("full")}).result.asText(), "full");
  const std::string full = refusalOf(*late, "ExecUploadDataFile", {Arg::text("late.dat"), Arg::bytes("x")});
  EXPECT_NE(full.find("disk is"), std::string::npos) << full;
  // More sessions, each with attachments of its own, while nothing is free.
  for (int i = 0; i < 3; ++i) {
    auto more = service.connect();
    EXPECT_EQ(more->call("EchoString", {Arg::text("more")}).result.asText(), "more");
    more->call("ExecSQL", {Arg::text("SELECT COUNT(*) FROM LIBRARY")});
    more->close();
  }
  late->close();
  client->close();
  EXPECT_FALSE(stdfs::is_empty(lockFolder)) << "the server's lock files lie elsewhere";
  EXPECT_EQ(pathsContaining(folder.path(), "fb_lock"), std::vector<std::string>{});
  ASSERT_TRUE(service.stop()) << service.output();
  // A restart on the full disk (what the ended server gave back taken as
  // well) makes its lock files afresh.
  disk.fillUpTo(0);
  ASSERT_TRUE(service.start()) << service.output();
  auto restarted = service.connect();
  EXPECT_EQ(restarted->call("EchoString", {Arg::text("again")}).result.asText(), "again");
  restarted->close();
  ASSERT_TRUE(service.stop()) << service.output();
  std::error_code ec;
  if (lockFolder.string().starts_with("/dev/shm/")) stdfs::remove_all(lockFolder, ec);

  std::set<std::string> logged;
  for (const data::Row& row : queryDatabase(folder.servlogDb(), "SELECT SESSIONID FROM LOG"))
    logged.insert(data::valueToText(row.at(0)));
  for (const std::string& session : sessions) EXPECT_TRUE(logged.count(session)) << session;
}

}  // namespace
}  // namespace ostrel::test
