#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "platform/fs/FileCopy.h"
#include "platform/fs/FileRead.h"
#include "platform/fs/FileReplace.h"
#include "tests/support/TempDir.h"

namespace ostrel::fs {
namespace {

using test::readFile;
using test::TempDir;
using test::writeFile;

unsigned modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(CopyFileNoOverwriteTest, CopiesOnlyToANewName) {
  TempDir dir;
  const std::string from = dir.dir() + "db.ini";
  writeFile(from, std::string("[db.fdb]\r\n\0binary\xFF", 17));
  ASSERT_EQ(::chmod(from.c_str(), 0640), 0);

  ASSERT_TRUE(copyFileNoOverwrite(from, dir.dir() + "copy.ini"));
  EXPECT_EQ(readFile(dir.path() / "copy.ini"), readFile(from));
  EXPECT_EQ(modeOf(dir.dir() + "copy.ini"), 0640u);

  writeFile(dir.path() / "existing.ini", "mine");
  EXPECT_FALSE(copyFileNoOverwrite(from, dir.dir() + "existing.ini"));
  EXPECT_EQ(readFile(dir.path() / "existing.ini"), "mine");

  EXPECT_FALSE(copyFileNoOverwrite(dir.dir() + "missing.ini", dir.dir() + "new.ini"));
  EXPECT_FALSE(copyFileNoOverwrite(from, dir.dir() + "no/folder/new.ini"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "new.ini"));
}

TEST(ReplaceFileContentsTest, ReplacesWholeAndKeepsMode) {
  TempDir dir;
  const std::string path = dir.dir() + "a.ini";
  writeFile(path, "old content that is longer");
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);

  ASSERT_TRUE(replaceFileContents(path, "new"));
  EXPECT_EQ(readFile(path), "new");
  EXPECT_EQ(modeOf(path), 0600u);

  ASSERT_TRUE(replaceFileContents(dir.dir() + "fresh.ini", "x"));
  EXPECT_EQ(readFile(dir.path() / "fresh.ini"), "x");

  // Nothing but the two files is left behind.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 2);
}

TEST(ReplaceFileContentsTest, RefusesReadOnlyFilesFoldersAndMissingFolders) {
  TempDir dir;
  const std::string path = dir.dir() + "ro.ini";
  writeFile(path, "old");
  ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
  EXPECT_FALSE(replaceFileContents(path, "new"));
  EXPECT_EQ(readFile(path), "old");

  std::filesystem::create_directory(dir.path() / "sub");
  EXPECT_FALSE(replaceFileContents(dir.dir() + "sub", "new"));
  EXPECT_FALSE(replaceFileContents(dir.dir() + "missing/x.ini", "new"));
}

TEST(ReadFileBytesTest, ReadsRegularFilesOnly) {
  TempDir dir;
  writeFile(dir.path() / "a.bin", std::string("a\0b", 3));
  std::string content = "unchanged";
  EXPECT_FALSE(readFileBytes(dir.dir() + "missing", content));
  EXPECT_FALSE(readFileBytes(dir.dir(), content));
  EXPECT_EQ(content, "unchanged");
  ASSERT_TRUE(readFileBytes(dir.dir() + "a.bin", content));
  EXPECT_EQ(content, std::string("a\0b", 3));
}

}  // namespace
}  // namespace ostrel::fs
