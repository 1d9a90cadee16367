#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/db/FirebirdRoot.h"
#include "platform/db/SqlConnection.h"
#include "platform/db/SqlDataSet.h"
#include "platform/text/ConnectionFile.h"
#include "tests/support/FirebirdServer.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestFirebird.h"
#include "tools/setup/FolderAccess.h"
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
      {{"--db-host"}, 2},
      {{"--db-host", "localhost", "dir"}, 2},  // not recognised as a database host
      {{"--db-host", "127.0.0.1/", "dir"}, 2},
      {{"--db-host", "127.0.0.1/70000", "dir"}, 2},
      {{"--db-host", "10.0.0.5:/x", "dir"}, 2},
      {{"--db-user", "firebird", "dir"}, 2},  // only with --db-host
      {{"--db-host", "127.0.0.1", "--db-user"}, 2},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {kTool};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const ChildResult result = runChild(argv);
    EXPECT_EQ(result.exitCode, c.exitCode) << result.output;
    EXPECT_TRUE(contains(result.output, "usage: ostrel-setup [--force] [--db-host HOST[/PORT] [--db-user USER]] DIR")) << result.output;
  }
  EXPECT_FALSE(fs::exists("dir"));
}

TEST(SetupToolTest, RefusesAFolderTheServiceCouldNotRunFrom) {
  test::TempDir temp;
  for (const auto& [name, reason] : {std::pair<std::string, std::string>{"tab\there", "systemd cannot run a program whose path holds"},
                                     {"a:b", "holds a ':', which systemd (BindPaths=) and Firebird read as a separator"}}) {
    const fs::path root = temp.path() / name;
    const ChildResult result = runChild({kTool, root.string()});
    EXPECT_EQ(result.exitCode, 1) << result.output;
    EXPECT_TRUE(contains(result.output, reason)) << result.output;
    EXPECT_FALSE(fs::exists(root));
  }
}

TEST(SetupToolTest, UsesTheFoldersOwnFirebirdRootWhenNoneIsSet) {
  test::TempDir temp;
  const fs::path root = temp.path() / "prog";
  const ChildResult result =
      runChild({kTool, root.string()}, {{"FIREBIRD", std::nullopt}, {"FIREBIRD_LOCK", std::nullopt}});
  ASSERT_EQ(result.exitCode, 0) << result.output;
  EXPECT_TRUE(contains(result.output, (root / "program-logins.txt").string())) << result.output;
  // The engine kept its lock files in the new folder root's lock folder.
  const fs::path lockFolder = db::lockFolderFor(root / "firebird");
  EXPECT_FALSE(fs::is_empty(lockFolder));
  if (lockFolder.string().starts_with("/dev/shm/")) fs::remove_all(lockFolder);
  auto db = openDatabase(root / "db" / "db.fdb");
  EXPECT_EQ(scalar(db, "SELECT ADMIN_PASS FROM OPTIONS"), test::readKeyValues(root / "program-logins.txt")["ADMIN_PASS"]);
}

// The folder's own engine opens the folder's own databases, never a hosted
// account's (those have engines of their own), also after a forced rebuild.
TEST(SetupToolTest, TheFoldersOwnRootRefusesAccountDatabases) {
  test::TempDir temp;
  const fs::path root = temp.path() / "prog";
  const std::map<std::string, std::optional<std::string>> own = {{"FIREBIRD", std::nullopt},
                                                                 {"FIREBIRD_LOCK", std::nullopt}};
  ASSERT_EQ(runChild({kTool, root.string()}, own).exitCode, 0);
  ASSERT_EQ(runChild({kTool, "--force", root.string()}, own).exitCode, 0);
  fs::create_directory(root / "acme");
  fs::copy(root / "blank_db" / "db", root / "acme" / "db", fs::copy_options::recursive);

  const fs::path lockFolder = db::lockFolderFor(root / "firebird");
  auto count = [&](const fs::path& database) {
    return runChild({"isql-fb", "-q", "-i", "/dev/null", "-user", "SYSDBA", database.string()},
                    {{"FIREBIRD", (root / "firebird").string()}, {"FIREBIRD_LOCK", lockFolder.string()}});
  };
  EXPECT_EQ(count(root / "db" / "db.fdb").exitCode, 0);
  const ChildResult refused = count(root / "acme" / "db" / "db.fdb");
  EXPECT_NE(refused.exitCode, 0);
  EXPECT_TRUE(contains(refused.output, "not allowed by server configuration")) << refused.output;
  if (lockFolder.string().starts_with("/dev/shm/")) fs::remove_all(lockFolder);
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

TEST(SetupToolTest, DatabaseHostFolderIsServedByThatServer) {
  OSTREL_REQUIRE_FIREBIRD_SERVER();
  test::FirebirdServer server;
  test::TempDir temp;
  test::letServerUserPass(temp.path());
  const fs::path root = temp.path() / "prog";
  const ChildResult result =
      runChild({kTool, "--db-host", server.host(), "--db-user", test::serverAccount().name, root.string()});
  ASSERT_EQ(result.exitCode, 0) << result.output;
  const std::string hostDbDir = server.host() + ":" + (root / "db").string() + "/";
  EXPECT_EQ(readFile(root / "datadir.txt"), hostDbDir + "\r\n");
  EXPECT_TRUE(fs::is_regular_file(root / "udf" / "libtavenor.so"));
  const std::string udfAccess = "UdfAccess = Restrict " + (root / "udf").string();
  EXPECT_TRUE(contains(readFile(root / "firebird" / "firebird.conf"), udfAccess + "\n"));
  EXPECT_TRUE(contains(result.output, udfAccess)) << result.output;
  EXPECT_TRUE(contains(result.output, "SYSDBA")) << result.output;
  // One key drawn for the module and the server, private to their owner;
  // the module admits the program folder.
  const std::string secrets = readFile(root / "secrets.conf");
  ASSERT_TRUE(secrets.starts_with("LibraryKey=")) << secrets;
  const std::string key = secrets.substr(11, secrets.find('\n') - 11);
  EXPECT_EQ(key.size(), 40u);
  EXPECT_EQ(readFile(root / "udf" / "tavenor.conf"), "Key = " + key + "\nFolder = " + root.string() + "/\n");
  for (const char* file : {"secrets.conf", "udf/tavenor.conf"})
    EXPECT_EQ(fs::status(root / file).permissions(), fs::perms::owner_read | fs::perms::owner_write) << file;
  // The server's user may work in the library folders, and in folders made
  // there later, but not in the program's own databases.
  if (test::serverAccount().separate) {
    const uid_t user = test::serverAccount().uid;
    fs::create_directories(root / "data" / "later" / "deeper");
    test::writeFile(root / "backup" / "later.txt", "x");
    for (const fs::path& p : {root / "db", root / "db" / "db.fdb", root / "backup", root / "restore",
                              root / "data" / "db", root / "data" / "later" / "deeper"})
      EXPECT_EQ(namedUserRights(p, user).substr(0, 2), "rw") << p;
    EXPECT_EQ(namedUserRights(root / "backup" / "later.txt", user), "rw-");
    for (const fs::path& p : {root / "db" / "servlog.fdb", root / "db" / "users.fdb", root / "db" / "weblog.fdb",
                              root / "program-logins.txt", root / "ostrel.ini"})
      EXPECT_EQ(namedUserRights(p, user), "---") << p;
    EXPECT_EQ(namedUserRights(root, user), "--x");
  }

  // The library connection file names the server, which serves the
  // delivered database from where the tool put it.
  const auto section = text::loadConnectionSection((root / "data" / "db" / "db.ini").string(), "db.fdb");
  ASSERT_TRUE(section.has_value());
  std::string database;
  for (const auto& entry : *section)
    if (entry.key == "Database") database = entry.value;
  EXPECT_EQ(database, hostDbDir + "db.fdb");
  db::SqlConnection connection("db.fdb");
  connection.setParams({{"Database", database}, {"User_Name", "SYSDBA"}, {"Password", server.password()}});
  db::SqlDataSet options(&connection);
  options.setCommandText("SELECT ADMIN_PASS FROM OPTIONS");
  options.open();
  EXPECT_EQ(data::valueToText(options.rows().at(0).at(0)),
            test::readKeyValues(root / "program-logins.txt")["ADMIN_PASS"]);
  options.close();
  connection.close();
}

}  // namespace
}  // namespace ostrel::setup
