#include "platform/fs/FileNames.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/fs/ComputerName.h"

namespace ostrel::fs {
namespace {

TEST(FileNamesTest, SplitsAtTheLastSlash) {
  struct Case {
    std::string path, name, folder;
  } cases[] = {
      {"/lib/data/db/db.ini", "db.ini", "/lib/data/db/"},
      {"/lib/data/db/", "", "/lib/data/db/"},
      {"db.ini", "db.ini", ""},
      {"", "", ""},
      {"/", "", "/"},
      {"C:\\pics\\a.jpg", "C:\\pics\\a.jpg", ""},  // a backslash is no separator here
  };
  for (const Case& c : cases) {
    EXPECT_EQ(extractFileName(c.path), c.name) << c.path;
    EXPECT_EQ(extractFilePath(c.path), c.folder) << c.path;
  }
}

TEST(FileNamesTest, ChangesTheExtensionOfTheFileNamePart) {
  struct Case {
    std::string path, ext, out;
  } cases[] = {
      {"db.ini", ".fdb", "db.fdb"},
      {"db2.ini", ".fdb", "db2.fdb"},
      {"/lib/data/db/servlog.ini", ".fdb", "/lib/data/db/servlog.fdb"},
      {"archive.tar.gz", ".zip", "archive.tar.zip"},
      {"noext", ".fdb", "noext.fdb"},
      {"/lib.d/noext", ".fdb", "/lib.d/noext.fdb"},  // a dot in a folder is no extension
      {"", ".fdb", ".fdb"},
      {"db.ini", "", "db"},
  };
  for (const Case& c : cases) EXPECT_EQ(changeFileExt(c.path, c.ext), c.out) << c.path;
}

TEST(FileNamesTest, ClientFileNameSplitsAtSlashBackslashOrColon) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"C:\\pics\\4711.jpg", "4711.jpg"}, {"sub/x.jpg", "x.jpg"}, {"C:x.jpg", "x.jpg"},
      {"plain.jpg", "plain.jpg"},         {"dir/", ""},          {"a\\b/c:d.rpt", "d.rpt"},
  };
  for (const Case& c : cases) EXPECT_EQ(extractClientFileName(c.in), c.out) << c.in;
}

TEST(ComputerNameTest, IsTheHostNameCutTo15Characters) {
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  const std::string full = host;
  const std::string name = computerName();
  EXPECT_EQ(name, full.substr(0, 15));
  EXPECT_FALSE(name.empty());
}

}  // namespace
}  // namespace ostrel::fs
