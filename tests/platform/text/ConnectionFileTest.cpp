#include "platform/text/ConnectionFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "tests/support/TempDir.h"

namespace ostrel::text {
namespace {

using test::readFile;
using test::TempDir;
using test::writeFile;

struct RewriteCase {
  const char* name;
  std::string before;
  bool ok;
  std::string after;
};

class RewriteConnectionFileTest : public testing::TestWithParam<RewriteCase> {};

TEST_P(RewriteConnectionFileTest, SetsHeaderAndDatabase) {
  const RewriteCase& c = GetParam();
  TempDir dir;
  const std::string path = dir.dir() + "db.ini";
  writeFile(path, c.before);
  EXPECT_EQ(rewriteConnectionFile(path, "db.fdb", "/lib/db/db.fdb"), c.ok);
  EXPECT_EQ(readFile(path), c.after);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RewriteConnectionFileTest,
    testing::Values(
        RewriteCase{"Template", "[x.fdb]\nDriverName=Firebird\nDatabase=database.fdb\nSQLDialect=3\n", true,
                    "[db.fdb]\r\nDriverName=Firebird\r\nDatabase=/lib/db/db.fdb\r\nSQLDialect=3\r\n"},
        RewriteCase{"KeyInOtherCaseWithBlanks", "[x]\r\nDATABASE = old\r\nUser_Name=sysdba\r\n", true,
                    "[db.fdb]\r\nDatabase=/lib/db/db.fdb\r\nUser_Name=sysdba\r\n"},
        RewriteCase{"LaterDatabaseLinesGo", "[x]\r\nDatabase=old\r\nRole=r\r\n database =second\r\nDatabase=third\r\n", true,
                    "[db.fdb]\r\nDatabase=/lib/db/db.fdb\r\nRole=r\r\n"},
        RewriteCase{"NoDatabaseLineAppendsOne", "[x]\r\nUser_Name=sysdba\r\n", true,
                    "[db.fdb]\r\nUser_Name=sysdba\r\nDatabase=/lib/db/db.fdb\r\n"},
        RewriteCase{"CommentFirstLineBecomesHeader", "; template\r\nDatabase=x\r\n", true,
                    "[db.fdb]\r\nDatabase=/lib/db/db.fdb\r\n"},
        RewriteCase{"HeaderOnly", "[x]", true, "[db.fdb]\r\nDatabase=/lib/db/db.fdb\r\n"},
        RewriteCase{"EmptyFileStaysEmpty", "", false, ""},
        RewriteCase{"Utf8BomKept", "\xEF\xBB\xBF[x]\nDatabase=y\n", true,
                    "\xEF\xBB\xBF[db.fdb]\r\nDatabase=/lib/db/db.fdb\r\n"},
        RewriteCase{"Utf16LeKept", std::string("\xFF\xFE[\0x\0]\0\n\0", 10), true,
                    std::string("\xFF\xFE[\0d\0b\0.\0f\0d\0b\0]\0\r\0\n\0"
                                "D\0a\0t\0a\0b\0a\0s\0e\0=\0/\0l\0i\0b\0/\0d\0b\0/\0d\0b\0.\0f\0d\0b\0\r\0\n\0",
                                2 + 2 * 10 + 2 * 25)}),
    [](const testing::TestParamInfo<RewriteCase>& info) { return std::string(info.param.name); });

TEST(ConnectionFileTest, MissingOrReadOnlyFileIsLeftAlone) {
  TempDir dir;
  EXPECT_FALSE(rewriteConnectionFile(dir.dir() + "missing.ini", "db.fdb", "/x"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing.ini"));

  const std::string path = dir.dir() + "ro.ini";
  writeFile(path, "[x]\nDatabase=old\n");
  ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
  EXPECT_FALSE(rewriteConnectionFile(path, "db.fdb", "/x"));
  EXPECT_EQ(readFile(path), "[x]\nDatabase=old\n");
}

TEST(ConnectionFileTest, RewriteFollowsALinkAndKeepsThePermissions) {
  TempDir dir;
  const std::string real = dir.dir() + "real.ini";
  writeFile(real, "[x]\nDatabase=old\n");
  ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
  std::filesystem::create_symlink(real, dir.path() / "link.ini");

  ASSERT_TRUE(rewriteConnectionFile(dir.dir() + "link.ini", "db.fdb", "/x/db.fdb"));
  EXPECT_TRUE(std::filesystem::is_symlink(dir.path() / "link.ini"));
  EXPECT_EQ(readFile(real), "[db.fdb]\r\nDatabase=/x/db.fdb\r\n");
  struct stat st {};
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(ConnectionFileTest, TheLoaderReadsTheDatabaseThatWasWritten) {
  TempDir dir;
  const std::string path = dir.dir() + "db.ini";
  writeFile(path, "[x]\r\nDatabase=/first.fdb\r\nDatabase=/elsewhere.fdb\r\n");
  ASSERT_TRUE(rewriteConnectionFile(path, "db.fdb", "/lib/db/db.fdb"));
  const auto params = loadConnectionSection(path, "db.fdb");
  ASSERT_TRUE(params.has_value());
  EXPECT_EQ(*params, (ConnectionParams{{"Database", "/lib/db/db.fdb"}}));
}

TEST(ConnectionFileTest, LoadsTheNamedSection) {
  TempDir dir;
  const std::string path = dir.dir() + "db.ini";
  writeFile(path, "[DB.FDB]\r\nDriverName=Firebird\r\nDatabase=host/3051:/srv/db.fdb\r\n; note\r\n[other]\r\nx=1\r\n");

  const auto params = loadConnectionSection(path, "db.fdb");
  ASSERT_TRUE(params.has_value());
  EXPECT_EQ(*params, (ConnectionParams{{"DriverName", "Firebird"}, {"Database", "host/3051:/srv/db.fdb"}}));

  EXPECT_FALSE(loadConnectionSection(path, "blank.fdb").has_value());
  EXPECT_FALSE(loadConnectionSection(dir.dir() + "missing.ini", "db.fdb").has_value());
}

}  // namespace
}  // namespace ostrel::text
