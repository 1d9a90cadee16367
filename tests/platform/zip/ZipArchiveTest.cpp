#include "platform/zip/ZipArchive.h"

#include <gtest/gtest.h>
#include <sys/time.h>
#include <zip.h>

#include <ctime>

#include <filesystem>

#include "tests/support/TempDir.h"

namespace ostrel::zip {
namespace {

namespace stdfs = std::filesystem;
using test::readFile;
using test::TempDir;
using test::writeFile;

TEST(ZipArchiveTest, FolderRoundTripKeepsNamesContentAndTimes) {
  TempDir dir;
  const stdfs::path source = dir.path() / "scripts";
  writeFile(source / "a.js", "alert(1);");
  writeFile(source / "sub" / "b.js", std::string(100000, 'b'));
  writeFile(source / "sub" / "Ünïcode.txt", "ü");
  const std::time_t when = std::time(nullptr) - 50 * 3600;
  const struct timeval times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(::utimes((source / "a.js").c_str(), times), 0);

  const auto sources = folderSources(source);
  const stdfs::path archive = dir.path() / "scripts.zip";
  writeZip(archive, sources);
  EXPECT_EQ(zipEntryNames(archive), (std::vector<std::string>{"a.js", "sub/b.js", "sub/Ünïcode.txt"}));
  EXPECT_EQ(readZipEntry(archive, "sub/b.js"), std::string(100000, 'b'));

  // Deflated, with the source's time (DOS times have two-second steps).
  int error = 0;
  zip_t* raw = zip_open(archive.c_str(), ZIP_RDONLY, &error);
  ASSERT_NE(raw, nullptr);
  zip_stat_t stat;
  ASSERT_EQ(zip_stat(raw, "sub/b.js", 0, &stat), 0);
  EXPECT_EQ(stat.comp_method, ZIP_CM_DEFLATE);
  EXPECT_LT(stat.comp_size, 1000u);
  ASSERT_EQ(zip_stat(raw, "a.js", 0, &stat), 0);
  EXPECT_LE(std::abs(static_cast<long long>(stat.mtime - when)), 2);
  zip_discard(raw);

  const stdfs::path target = dir.path() / "out";
  extractZip(archive, target);
  EXPECT_EQ(readFile(target / "a.js"), "alert(1);");
  EXPECT_EQ(readFile(target / "sub" / "Ünïcode.txt"), "ü");
}

TEST(ZipArchiveTest, AFailedWriteLeavesNoArchive) {
  TempDir dir;
  writeFile(dir.path() / "here.txt", "x");
  const stdfs::path archive = dir.path() / "out.zip";
  EXPECT_THROW(writeZip(archive, {{dir.path() / "here.txt", "here.txt"}, {dir.path() / "missing.txt", "missing.txt"}}),
               ZipError);
  EXPECT_FALSE(stdfs::exists(archive));

  // An existing archive is never written over.
  writeFile(archive, "keep");
  EXPECT_THROW(writeZip(archive, {{dir.path() / "here.txt", "here.txt"}}), ZipError);
  EXPECT_EQ(readFile(archive), "keep");
}

TEST(ZipArchiveTest, AnEmptyArchiveIsAnArchive) {
  TempDir dir;
  const stdfs::path archive = dir.path() / "empty.zip";
  writeZip(archive, {});
  EXPECT_TRUE(zipEntryNames(archive).empty());
}

TEST(ZipArchiveTest, EntriesThatLeadOutOfTheFolderAreRefusedBeforeAnythingIsWritten) {
  TempDir dir;
  writeFile(dir.path() / "f.txt", "evil");
  for (const std::string name : {"../escape.txt", "a/../../escape.txt", "/abs.txt", "a\\..\\b.txt"}) {
    SCOPED_TRACE(name);
    const stdfs::path archive = dir.path() / "bad.zip";
    stdfs::remove(archive);
    writeZip(archive, {{dir.path() / "f.txt", "good.txt"}, {dir.path() / "f.txt", name}});
    const stdfs::path target = dir.path() / "target";
    EXPECT_THROW(extractZip(archive, target), ZipError);
    EXPECT_FALSE(stdfs::exists(target / "good.txt"));
    EXPECT_FALSE(stdfs::exists(dir.path() / "escape.txt"));
  }
  writeFile(dir.path() / "broken.zip", "PK not really");
  EXPECT_THROW(extractZip(dir.path() / "broken.zip", dir.path() / "t2"), ZipError);
  EXPECT_THROW(extractZip(dir.path() / "missing.zip", dir.path() / "t3"), ZipError);
}

}  // namespace
}  // namespace ostrel::zip
