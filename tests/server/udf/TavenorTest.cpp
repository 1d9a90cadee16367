// The external function module "tavenor" as the engine runs it: declared in
// a blank library and called through SQL, once in this process's embedded
// engine and once inside a real Firebird server reached over TCP. Whoever
// declares it without the library server's key, or names a folder outside
// the module's configured ones, is refused.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

#include "platform/db/DatabaseFile.h"
#include "platform/db/SqlConnection.h"
#include "platform/db/SqlDataSet.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/DatabaseMode.h"
#include "tests/support/DbCheck.h"
#include "tests/support/FirebirdServer.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestFirebird.h"

namespace ostrel::test {
namespace {

namespace fs = std::filesystem;

class TavenorTest : public ::testing::TestWithParam<DatabaseMode> {
 protected:
  // A test that changes the module's configuration keeps it to itself: a
  // configuration file of its own, named to the module through
  // OSTREL_TAVENOR_CONF, and in server mode a server of its own started
  // with that environment.
  virtual bool ownConfiguration() const { return false; }

  void SetUp() override {
    if (ownConfiguration()) {
      writeConf({fs::temp_directory_path()});
      const char* shared = std::getenv("OSTREL_TAVENOR_CONF");
      sharedConf = shared != nullptr ? shared : "";
      ::setenv("OSTREL_TAVENOR_CONF", conf().c_str(), 1);
    }
    if (GetParam() == DatabaseMode::Server) {
      OSTREL_REQUIRE_FIREBIRD_SERVER();
      if (ownConfiguration()) {
        letServerUserPass(confFolder.path());
        ownServer = std::make_unique<FirebirdServer>();
        server = ownServer.get();
      } else {
        server = &sharedFirebirdServer();
      }
      letServerUserIn(temp.path());
    }
    db::createDatabase({blank().string()});
    executeOnDatabase(blank(), "CREATE TABLE LIBRARY (IDNO INTEGER, TITLE VARCHAR(100))");
    executeOnDatabase(blank(), "INSERT INTO LIBRARY VALUES (1, 'template row')");
    connection.setParams(params(blank()));
    for (const char* sql :
         {"DECLARE EXTERNAL FUNCTION F_CREATEDB CSTRING(128), CSTRING(128), CSTRING(128) RETURNS INTEGER BY VALUE "
          "ENTRY_POINT 'CreateDb' MODULE_NAME 'tavenor'",
          "DECLARE EXTERNAL FUNCTION F_DROPDB CSTRING(128), CSTRING(128), CSTRING(128) RETURNS INTEGER BY VALUE "
          "ENTRY_POINT 'DropDb' MODULE_NAME 'tavenor'"})
      connection.executeDirect(sql);
  }
  void TearDown() override {
    connection.close();
    ownServer.reset();
    if (ownConfiguration()) ::setenv("OSTREL_TAVENOR_CONF", sharedConf.c_str(), 1);
  }

  fs::path conf() const { return confFolder.path() / "tavenor.conf"; }
  // Writes the test's own configuration, readable by the servers' group as
  // a site's setup leaves it.
  void writeConf(const std::vector<fs::path>& folders) {
    writeTestUdfConfig(conf(), key, folders);
    letServerUserRead(conf());
  }

  fs::path blank() const { return temp.path() / "blank.fdb"; }
  std::string folder() const { return temp.dir(); }

  // Parameters of a connection to `file`, through the server in server mode.
  db::ParamList params(const fs::path& file) const {
    if (server == nullptr) return {{"Database", file.string()}, {"User_Name", "SYSDBA"}};
    return {{"Database", server->database(file)}, {"User_Name", "SYSDBA"}, {"Password", server->password()}};
  }

  int call(const std::string& function, const std::string& dir, const std::string& name) {
    return callWithKey(function, dir, name, key);
  }
  int callWithKey(const std::string& function, const std::string& dir, const std::string& name,
                  const std::string& withKey) {
    db::SqlDataSet select(&connection);
    select.setCommandText("SELECT " + function + "(?, ?, ?) FROM RDB$DATABASE");
    select.setParams({data::Value(dir), data::Value(name), data::Value(withKey)});
    select.open();
    return static_cast<int>(std::get<std::int32_t>(select.rows().at(0).at(0)));
  }

  const std::string key = std::getenv("OSTREL_LIBRARY_KEY");  // set by the test main
  TempDir temp{"ostrel-tavenor"};
  TempDir confFolder{"ostrel-tavenor-conf"};
  std::string sharedConf;
  std::unique_ptr<FirebirdServer> ownServer;
  const FirebirdEndpoint* server = nullptr;
  db::SqlConnection connection{"blank.fdb"};
};

TEST_P(TavenorTest, CreatesASoundCopyOfBlankAndDropsIt) {
  ASSERT_EQ(call("F_CREATEDB", folder(), "db1.fdb"), 0);
  const fs::path library = temp.path() / "db1.fdb";
  ASSERT_TRUE(fs::is_regular_file(library));
  EXPECT_EQ(queryDatabase(library, "SELECT TITLE FROM LIBRARY"), queryDatabase(blank(), "SELECT TITLE FROM LIBRARY"));
  const ChildResult check = runChild({"gfix", "-v", "-full", "-user", "SYSDBA", library.string()});
  EXPECT_EQ(check.exitCode, 0) << check.output;
  EXPECT_EQ(check.output, "");

  // An existing database is never replaced.
  executeOnDatabase(library, "INSERT INTO LIBRARY VALUES (2, 'own row')");
  EXPECT_EQ(call("F_CREATEDB", folder(), "db1.fdb"), EEXIST);
  EXPECT_EQ(queryDatabase(library, "SELECT COUNT(*) FROM LIBRARY")[0][0], data::Value(std::int64_t{2}));

  // In use elsewhere: refused and kept; free: dropped.
  {
    db::SqlConnection holder("db1.fdb");
    holder.setParams(params(library));
    holder.open();
    EXPECT_EQ(call("F_DROPDB", folder(), "db1.fdb"), EBUSY);
    EXPECT_TRUE(fs::exists(library));
  }
  EXPECT_EQ(call("F_DROPDB", folder(), "db1.fdb"), 0);
  EXPECT_FALSE(fs::exists(library));
  EXPECT_EQ(call("F_DROPDB", folder(), "db1.fdb"), ENOENT);
}

TEST_P(TavenorTest, RefusesNamesAndFoldersThatAreNotPlain) {
  fs::create_directory(temp.path() / "sub");
  struct Case {
    std::string function, dir, name;
    int error;
  } cases[] = {
      {"F_CREATEDB", folder(), "../db1.fdb", EINVAL},
      {"F_CREATEDB", folder(), "sub/db1.fdb", EINVAL},
      {"F_CREATEDB", folder(), "db1.txt", EINVAL},
      {"F_CREATEDB", folder(), ".fdb", EINVAL},
      {"F_CREATEDB", folder(), "", EINVAL},
      {"F_CREATEDB", "relative/", "db1.fdb", EINVAL},
      {"F_CREATEDB", folder() + "sub/", "db1.fdb", ENOENT},  // no blank.fdb there
      {"F_DROPDB", folder(), "../blank.fdb", EINVAL},
      {"F_DROPDB", folder(), "blank.fdb", EPERM},
      {"F_DROPDB", folder(), "db.fdb", EPERM},
      {"F_DROPDB", folder(), "servlog.fdb", EPERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.function + "('" + c.dir + "', '" + c.name + "')");
    EXPECT_EQ(call(c.function, c.dir, c.name), c.error);
  }
  EXPECT_TRUE(fs::exists(blank()));
  std::vector<std::string> left;
  for (const auto& entry : fs::recursive_directory_iterator(temp.path())) left.push_back(entry.path().filename());
  EXPECT_EQ(left, (std::vector<std::string>{"blank.fdb", "sub"}));
}

class TavenorConfigTest : public TavenorTest {
 protected:
  bool ownConfiguration() const override { return true; }
};

TEST_P(TavenorConfigTest, AnswersOnlyTheKeyAndTheConfiguredFolders) {
  ASSERT_FALSE(key.empty());
  const fs::path lib = temp.path() / "lib";
  fs::create_directory(lib);
  fs::copy_file(blank(), lib / "blank.fdb");
  fs::copy_file(blank(), temp.path() / "db7.fdb");
  writeConf({lib});

  struct Case {
    std::string what, function, dir, withKey;
    int error;
  } cases[] = {
      {"no key", "F_CREATEDB", lib.string() + "/", "", EACCES},
      {"another key", "F_CREATEDB", lib.string() + "/", key + "x", EACCES},
      {"a key's beginning", "F_DROPDB", folder(), key.substr(0, 8), EACCES},
      {"a folder outside", "F_DROPDB", folder(), key, EPERM},
      {"a way out of the folder", "F_DROPDB", lib.string() + "/../", key, EPERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(callWithKey(c.function, c.dir, "db7.fdb", c.withKey), c.error);
  }
  EXPECT_TRUE(fs::exists(temp.path() / "db7.fdb"));
  EXPECT_FALSE(fs::exists(lib / "db7.fdb"));

  // Inside the configured folder, with the key: made.
  EXPECT_EQ(call("F_CREATEDB", lib.string() + "/", "db7.fdb"), 0);
  EXPECT_EQ(call("F_DROPDB", lib.string() + "/", "db7.fdb"), 0);

  // A configuration others may change or read is no configuration.
  for (const fs::perms extra : {fs::perms::group_write, fs::perms::others_read}) {
    fs::permissions(conf(), extra, fs::perm_options::add);
    EXPECT_EQ(call("F_CREATEDB", lib.string() + "/", "db8.fdb"), EACCES);
    fs::permissions(conf(), extra, fs::perm_options::remove);
  }
  // Without one, nothing is answered.
  fs::remove(conf());
  EXPECT_EQ(call("F_CREATEDB", lib.string() + "/", "db8.fdb"), EACCES);
  EXPECT_FALSE(fs::exists(lib / "db8.fdb"));
}

INSTANTIATE_TEST_SUITE_P(DatabaseModes, TavenorTest, kBothDatabaseModes, databaseModeName);
INSTANTIATE_TEST_SUITE_P(DatabaseModes, TavenorConfigTest, kBothDatabaseModes, databaseModeName);

}  // namespace
}  // namespace ostrel::test
