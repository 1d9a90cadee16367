/*
 * Tests the backup helpers: date stamps, numbered safety-copy names, choosing the newest entry
 * that matches a wildcard, a log that appears only when its writer's scope ends, and the CRLF
 * lines a restore appends. Each test builds its files in a fresh TempDir, so it sets exactly the
 * folder contents and write times it checks.
 */
#include "server/container/BackupFiles.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "tests/support/TempDir.h"

namespace ostrel::container {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::writeFile;

TEST(BackupFilesTest, BackupDateIsYearMonthDay) {
  // Month and day are zero-padded to two digits with no separators, so 3 and 5 become 03 and 05.
  EXPECT_EQ(BackupDate({{2024, 3, 5}, {}}), "20240305");
  EXPECT_EQ(BackupDate({{2025, 12, 31}, {}}), "20251231");
}

TEST(BackupFilesTest, SafetyNamesTakeTheFirstFreeNumberUpTo998ThenReuse1000) {
  TempDir dir;
  // An empty folder yields 1; with db_1 and db_3 present, the gap at 2 is taken rather than 4.
  EXPECT_EQ(NextSafetyName(dir.dir(), "db", ".fdb"), "db_1.fdb");
  writeFile(dir.path() / "db_1.fdb", "");
  writeFile(dir.path() / "db_3.fdb", "");
  EXPECT_EQ(NextSafetyName(dir.dir(), "db", ".fdb"), "db_2.fdb");

  // With 1 through 998 taken, 999 is never used: the existing data_1000 is deleted and its name
  // handed back.
  for (int n = 1; n <= 998; ++n) writeFile(dir.path() / ("data_" + std::to_string(n) + ".zip"), "");
  writeFile(dir.path() / "data_1000.zip", "old");
  EXPECT_EQ(NextSafetyName(dir.dir(), "data", ".zip"), "data_1000.zip");
  EXPECT_FALSE(fs::exists(dir.path() / "data_1000.zip"));  // the old one goes
  EXPECT_FALSE(fs::exists(dir.path() / "data_999.zip"));
}

TEST(BackupFilesTest, NewestFileIsTheLatestMatchingEntryFirstFoundOnATie) {
  TempDir dir;
  // An empty pattern, no match and a missing folder all give an empty name.
  EXPECT_EQ(FindNewestFile(""), "");
  EXPECT_EQ(FindNewestFile(dir.dir() + "db*.fdb"), "");
  EXPECT_EQ(FindNewestFile(dir.dir() + "missing/db*.fdb"), "");

  // An hour in the past, so the three matches tie and other.fdb, written later, is newest by time.
  const auto base = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (const char* name : {"db_a.fdb", "db_b.fdb", "db3_c.fdb"}) {
    writeFile(dir.path() / name, "");
    fs::last_write_time(dir.path() / name, base);
  }
  writeFile(dir.path() / "other.fdb", "");  // newest, but no match
  // A tie: the first entry the folder lists wins.
  std::string first;
  // Walks the same folder listing to learn which tied entry comes first.
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("db") && first.empty()) first = name;
  }
  EXPECT_EQ(FindNewestFile(dir.dir() + "db*.fdb"), first);

  // A matching folder counts like a file.
  fs::create_directory(dir.path() / "db_dir.fdb");
  // One minute past the tie makes the folder the newest match; two minutes on db3_c then beats it.
  fs::last_write_time(dir.path() / "db_dir.fdb", base + std::chrono::minutes(1));
  EXPECT_EQ(FindNewestFile(dir.dir() + "db*.fdb"), "db_dir.fdb");
  fs::last_write_time(dir.path() / "db3_c.fdb", base + std::chrono::minutes(2));
  EXPECT_EQ(FindNewestFile(dir.dir() + "db*.fdb"), "db3_c.fdb");
}

TEST(BackupFilesTest, ResultLogAppearsOnlyWhenItsWorkHasEnded) {
  TempDir dir;
  const std::string working = dir.dir() + "last_backup.log.part";
  const std::string log = dir.dir() + "last_backup.log";
  {
    // Until the publisher goes out of scope, appends land only in the working file; its end turns
    // that file into the log.
    const LogPublisher publish(working, log);
    EXPECT_TRUE(AppendToFile(working, "gbak:"));
    EXPECT_TRUE(AppendToFile(working, " done\r\n"));
    EXPECT_FALSE(fs::exists(log));
  }
  EXPECT_EQ(test::readFile(log), "gbak: done\r\n");
  EXPECT_FALSE(fs::exists(working));
  { const LogPublisher nothingWritten(working, dir.dir() + "other.log"); }
  EXPECT_FALSE(fs::exists(dir.path() / "other.log"));
}

TEST(BackupFilesTest, RestoreLinesEndInCrLf) {
  // The header shows the month unpadded and the day and time padded, so this becomes 3/05/2024,
  // 09:07:03.
  const data::Timestamp at{{2024, 3, 5}, {9, 7, 3, 0}};
  EXPECT_EQ(CompletionLines(at, "db.fdb"),
            "\r\n3/05/2024, 09:07:03:\r\nThe temporary file has replaced the database file :db.fdb\r\n"
            "Restore function has been completed.\r\n");
  EXPECT_EQ(InUseLines(at),
            "\r\n3/05/2024, 09:07:03:\r\n"
            "Database was restored to a temporary folder because the database was in use.\r\n"
            "The temporary file will replace the database file when all users disconnect.\r\n");
}

}  // namespace
}  // namespace ostrel::container
