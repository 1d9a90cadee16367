#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/TempDir.h"
#include "tests/support/ChildProcess.h"
#include "tests/tools/setup/SetupTestHelpers.h"

namespace fs = std::filesystem;

namespace ostrel::setup {
namespace {

using test::ChildResult;
using test::openDatabase;
using test::readFile;
using test::runChild;
using test::scalar;

const std::string kTool = OSTREL_SETUP_TOOL;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(SetupToolTest, RejectsBadCommandLines) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
  } cases[] = {
      {{}, 2},
      {{"one", "two"}, 2},
      {{"--bogus", "dir"}, 2},
      {{"--help"}, 0},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {kTool};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const ChildResult result = runChild(argv);
    EXPECT_EQ(result.exitCode, c.exitCode) << result.output;
    EXPECT_TRUE(contains(result.output, "usage: ostrel-setup [--force] DIR")) << result.output;
  }
  EXPECT_FALSE(fs::exists("dir"));
}

TEST(SetupToolTest, UsesTheFoldersOwnFirebirdRootWhenNoneIsSet) {
  test::TempDir temp;
  const fs::path root = temp.path() / "prog";
  const ChildResult result =
      runChild({kTool, root.string()}, {{"FIREBIRD", std::nullopt}, {"FIREBIRD_LOCK", std::nullopt}});
  ASSERT_EQ(result.exitCode, 0) << result.output;
  EXPECT_TRUE(contains(result.output, (root / "program-logins.txt").string())) << result.output;
  // The engine kept its lock files in the new folder's root.
  EXPECT_FALSE(fs::is_empty(root / "firebird" / "lock"));
  auto db = openDatabase(root / "db" / "db.fdb");
  EXPECT_EQ(scalar(db, "SELECT ADMIN_PASS FROM OPTIONS"), test::readKeyValues(root / "program-logins.txt")["ADMIN_PASS"]);
}

TEST(SetupToolTest, RefusesAFolderWithDatabasesUnlessForced) {
  test::TempDir temp;
  const fs::path root = temp.path();
  ASSERT_EQ(runChild({kTool, root.string()}).exitCode, 0);
  const std::string firstLogins = readFile(root / "program-logins.txt");
  {
    auto db = openDatabase(root / "db" / "db.fdb");
    db.execute("INSERT INTO DBS (DB_NAME, DB_FILE) VALUES ('Branch', 'db1.fdb')");
  }
  // Site settings written after setup.
  test::writeFile(root / "ostrel.ini", "Port=1930\r\n");
  test::writeFile(root / "ostrelip.txt", "10.0.0.7\r\n");

  const ChildResult refused = runChild({kTool, root.string()});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_TRUE(contains(refused.output, "already holds databases")) << refused.output;
  EXPECT_TRUE(contains(refused.output, "--force")) << refused.output;
  EXPECT_EQ(readFile(root / "program-logins.txt"), firstLogins);
  {
    auto db = openDatabase(root / "db" / "db.fdb");
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM DBS"), "1");
  }

  const ChildResult forced = runChild({kTool, "--force", root.string()});
  ASSERT_EQ(forced.exitCode, 0) << forced.output;
  const auto logins = test::readKeyValues(root / "program-logins.txt");
  EXPECT_NE(readFile(root / "program-logins.txt"), firstLogins);
  for (const char* file : {"db/db.fdb", "db/blank.fdb", "blank_db/db/db.fdb"}) {
    SCOPED_TRACE(file);
    auto db = openDatabase(root / file);
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM DBS"), "0");
    EXPECT_EQ(scalar(db, "SELECT ADMIN_PASS FROM OPTIONS"), logins.at("ADMIN_PASS"));
  }
  EXPECT_EQ(readFile(root / "ostrel.ini"), "Port=1930\r\n");
  EXPECT_EQ(readFile(root / "ostrelip.txt"), "10.0.0.7\r\n");
}

}  // namespace
}  // namespace ostrel::setup
