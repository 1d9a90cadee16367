// A full disk under the data folder during an upload, and under the backup
// folder during a backup: the work fails with a clear result, the old
// files and the database stay whole and the space of the partial file is
// given back. The disk is a small tmpfs of the test's own.

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/faults/RunningService.h"
#include "tests/faults/SmallDisk.h"
#include "tests/server/container/BackupTestSupport.h"

namespace stdfs = std::filesystem;

namespace ostrel::test {
namespace {

using rpc::Arg;

constexpr std::uint64_t kDiskBytes = 8u << 20;

#define REQUIRE_SMALL_DISK(disk)                                                                          \
  if (!(disk).mounted())                                                                                  \
    GTEST_SKIP() << "a small file system cannot be mounted here (" << (disk).error()                     \
                 << "); the full-disk cases need root or CAP_SYS_ADMIN"

class FullDiskTest : public ::testing::Test {
 protected:
  ProgramFolder folder;
  RunningService service{folder};
};

TEST_F(FullDiskTest, AnUploadFailsAndTheOldFileStaysWholeWithItsSpaceGivenBack) {
  const std::string old(1u << 20, 'o');
  writeFile(folder.paths().dataDbDir / "catalogue.dat", old);
  SmallDisk disk(folder.paths().dataDbDir, kDiskBytes);
  REQUIRE_SMALL_DISK(disk);
  disk.fillUpTo(2u << 20);
  const std::uint64_t freeBefore = disk.freeBytes();
  ASSERT_TRUE(service.start()) << service.output();

  auto client = service.connect();
  for (const char* method : {"ExecUploadDataFile", "ExecUploadBorrowerPicture"}) {
    SCOPED_TRACE(method);
    const std::string name = std::string(method) == "ExecUploadDataFile" ? "catalogue.dat" : "4711.jpg";
    EXPECT_FALSE(client->call(method, {Arg::text(name), Arg::bytes(std::string(4u << 20, 'n'))}).result.asBoolean());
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

TEST_F(FullDiskTest, ABackupFailsWithItsReasonLoggedAndTheEarlierBackupsStayWhole) {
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

  ASSERT_TRUE(service.start()) << service.output();  // the start-up runs the backup
  ASSERT_TRUE(service.stop()) << service.output();
  const std::string log = readFile(folder.paths().dataDbDir / "last_backup.log");
  EXPECT_NE(log.find("The backup failed"), std::string::npos) << log;
  EXPECT_NE(service.output().find("failed"), std::string::npos) << service.output();
  EXPECT_EQ(readFile(todays), todaysBytes);
  EXPECT_EQ(readFile(older), olderBytes);
  EXPECT_EQ(disk.freeBytes(), freeBefore);
  EXPECT_EQ(fileNames(backups), (std::vector<std::string>{"db_20200101.fdb", todays.filename().string(), "filler"}));
  EXPECT_EQ(backupState(folder.libraryDb()), 0);
  EXPECT_EQ(marks(folder.libraryDb()), std::vector<std::string>{"kept-mark"});
  EXPECT_EQ(databaseValidationErrors(folder), "");
}

}  // namespace
}  // namespace ostrel::test
