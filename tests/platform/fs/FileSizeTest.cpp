#include "platform/fs/FileSize.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/TempDir.h"

namespace ostrel::fs {
namespace {

using test::TempDir;
using test::writeFile;

TEST(WildcardTest, StarAndQuestionMark) {
  struct Case {
    const char* name;
    const char* pattern;
    bool matches;
  } cases[] = {
      {"db.fdb", "db*.fdb", true},     {"db12.fdb", "db*.fdb", true},   {"db12.zip", "db*.fdb", false},
      {"xdb.fdb", "db*.fdb", false},   {"db1.fdb", "db?.fdb", true},    {"db.fdb", "db?.fdb", false},
      {"abc", "*", true},              {"", "*", true},                 {"abc", "a*b*c*", true},
      {"aXbYc", "a*b?c", true},        {"ab", "a?", true},              {"a", "a?", false},
      {"a[1].txt", "a[1].txt", true},  {"DB.FDB", "db*.fdb", false},
  };
  for (const Case& c : cases) EXPECT_EQ(matchesWildcard(c.name, c.pattern), c.matches) << c.name << " ~ " << c.pattern;
}

TEST(FileSizeTest, SizeOfFirstMatchingEntry) {
  TempDir dir;
  writeFile(dir.path() / "libfbclient.so", std::string(1000, 'x'));
  writeFile(dir.path() / "db_b.fdb", std::string(20, 'x'));
  writeFile(dir.path() / "db_a.fdb", std::string(10, 'x'));
  writeFile(dir.path() / "empty.txt", "");
  std::filesystem::create_directory(dir.path() / "folder");
  std::filesystem::create_symlink(dir.path() / "libfbclient.so", dir.path() / "link.so");
  std::filesystem::create_symlink(dir.path() / "gone", dir.path() / "broken.so");

  struct Case {
    std::string name;
    std::int64_t size;
  } cases[] = {
      {"libfbclient.so", 1000},
      {"db_*.fdb", 10},        // first in name order
      {"db_?.fdb", 10},
      {"db_b*", 20},
      {"empty.txt", 0},
      {"link.so", 1000},       // links are followed
      {"l*.so", 1000},
      {"folder", 0},
      {"missing.so", -1},
      {"*.zip", -1},
      {"broken.so", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(fileSizeByName(dir.dir() + c.name), c.size) << c.name;
  EXPECT_EQ(fileSizeByName(dir.dir() + "nofolder/*.fdb"), -1);
  EXPECT_EQ(fileSizeByName(dir.dir()), -1);  // no file-name part
}

}  // namespace
}  // namespace ostrel::fs
