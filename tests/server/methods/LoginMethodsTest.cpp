// Reloading the program login pairs and creating hosted account folders.

#include <filesystem>

#include <map>

#include "platform/db/DbError.h"
#include "platform/db/SqlConnection.h"
#include "platform/db/SqlDataSet.h"
#include "server/core/AccountEngines.h"
#include "server/core/AccountLogin.h"
#include "server/core/DataFolders.h"
#include "server/methods/AccountLogins.h"
#include "tests/server/methods/ModuleFixture.h"

namespace fs = std::filesystem;

namespace ostrel::test {
namespace {

using methods::ProgramLogins;

// Checks two module calls against a program folder built by ModuleFixture. UserLoginChanged
// reloads the main account's eight program login values from the library's OPTIONS table: the
// first row wins, NULL reads as empty, an empty table keeps the current values, and a database
// error is thrown with the values left alone. ExecCreateUser makes a hosted account folder from
// the template. Existing names give false, and malformed names throw a runtime_error that mentions
// the account id. Each account gets passwords of its own, which are stored in an owner-only file
// outside its folder and written into its blank library. setOptions updates every OPTIONS row,
// since its statement has no WHERE clause.
class LoginMethodsTest : public ModuleFixture {
 protected:
  void setOptions(const std::string& sets) {
    execute(folder.libraryDb(), "UPDATE OPTIONS SET " + sets);
  }
};

TEST_F(LoginMethodsTest, ReloadsThePairsOfTheFirstOptionsRow) {
  auto module = newModule();
  module->UserLoginChanged();
  // The first reload must produce the pairs the program folder was built with, in ProgramLogins'
  // order: admin, io, add and search, each as id then password.
  const auto& generated = folder.logins();
  ProgramLogins expected{generated.adminId, generated.adminPass, generated.ioId,     generated.ioPass,
                         generated.addId,   generated.addPass,   generated.searchId, generated.searchPass};
  EXPECT_EQ(methods::MainAccount()->logins(), expected);

  // A NULL password reads back as an empty string.
  setOptions("ADMIN_ID = 'boss', ADMIN_PASS = NULL");
  module->ExecSQLLocal("SELECT * FROM LIBRARY");  // another statement on the same dataset
  module->UserLoginChanged();
  EXPECT_EQ(methods::MainAccount()->logins().AdminId, "boss");
  EXPECT_EQ(methods::MainAccount()->logins().AdminPass, "");

  // Both columns changed by one update come through on the next reload.
  setOptions("ADMIN_ID = 'chief', IO_PASS = 'io2'");
  module->UserLoginChanged();
  EXPECT_EQ(methods::MainAccount()->logins().AdminId, "chief");
  EXPECT_EQ(methods::MainAccount()->logins().IoPass, "io2");

  // A second row with ID 999 does not win over the first, so AdminId stays chief.
  execute(folder.libraryDb(),
          "INSERT INTO OPTIONS (ID, ADMIN_ID, ADMIN_PASS) VALUES (999, 'second', 'row')");
  module->UserLoginChanged();
  EXPECT_EQ(methods::MainAccount()->logins().AdminId, "chief");
}

TEST_F(LoginMethodsTest, AnEmptyOptionsTableKeepsTheValues) {
  // The values are set straight on the account, to show that a reload from an empty table leaves
  // them in place.
  const ProgramLogins before{"a", "b", "c", "d", "e", "f", "g", "h"};
  methods::MainAccount()->setLogins(before);
  execute(folder.libraryDb(), "DELETE FROM OPTIONS");
  newModule()->UserLoginChanged();
  EXPECT_EQ(methods::MainAccount()->logins(), before);
}

TEST_F(LoginMethodsTest, ErrorsReachTheCallerAndChangeNothing) {
  const ProgramLogins before{"a", "b", "c", "d", "e", "f", "g", "h"};
  methods::MainAccount()->setLogins(before);
  // With SEARCH_PASS gone the reload throws DbError, and the values set before stay whole rather
  // than partly replaced.
  execute(folder.libraryDb(), "ALTER TABLE OPTIONS DROP SEARCH_PASS");
  EXPECT_THROW(newModule()->UserLoginChanged(), db::DbError);
  EXPECT_EQ(methods::MainAccount()->logins(), before);

  // A missing table throws as well.
  execute(folder.libraryDb(), "DROP TABLE OPTIONS");
  EXPECT_THROW(newModule()->UserLoginChanged(), db::DbError);
}

TEST_F(LoginMethodsTest, CreatesAnAccountFolderFromTheTemplate) {
  auto module = newModule();
  EXPECT_TRUE(module->ExecCreateUser("acme"));
  // The new folder holds the template's two databases and a data/db folder, and no db/.new is left
  // behind.
  for (const char* file : {"db/db.fdb", "db/blank.fdb", "data/db"})
    EXPECT_TRUE(fs::exists(folder.path() / "acme" / file)) << file;
  EXPECT_FALSE(fs::exists(folder.path() / "acme/db/.new"));
  EXPECT_FALSE(module->ExecCreateUser("acme"));  // exists now
}

// The template's libraries carry the host's pairs; each new account's
// libraries get pairs of their own, which the host finds in a file only
// the server's user may read.
TEST_F(LoginMethodsTest, EachNewAccountGetsLoginPairsOfItsOwn) {
  auto module = newModule();
  ASSERT_TRUE(module->ExecCreateUser("acme"));
  ASSERT_TRUE(module->ExecCreateUser("beta"));
  const auto& host = folder.logins();
  std::map<std::string, ProgramLogins> pairs;
  for (const std::string account : {"acme", "beta"}) {
    const fs::path file = methods::AccountLoginsFile(folder.dir(), account);
    // The file is readable and writable by its owner only, and lies outside the account's own
    // folder.
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_FALSE(file.string().starts_with((folder.path() / account).string() + "/"));
    const std::string text = readFile(file);
    const auto read = methods::ReadLibraryLogins(methods::DeriveFolders(folder.dir(), account + "/"));
    ASSERT_TRUE(read.has_value()) << account;
    pairs[account] = *read;
    EXPECT_EQ(read->AdminId, host.adminId);  // the template's ids stay
    for (const std::string& password : {read->AdminPass, read->IoPass, read->AddPass, read->SearchPass}) {
      // Each of the four passwords is 20 characters long, appears in the file as =password at a
      // line end, and matches none of the host's passwords.
      EXPECT_EQ(password.size(), 20u);
      EXPECT_NE(text.find("=" + password + "\n"), std::string::npos) << account;
      for (const std::string& hostPassword : {host.adminPass, host.ioPass, host.addPass, host.searchPass})
        EXPECT_NE(password, hostPassword) << account;
    }
    // The account's blank library, which its new libraries are copied
    // from, holds the same pairs.
    const methods::EngineLogin engine = methods::AccountEngine(folder.dir(), account);
    // blank.fdb is opened through the account's own engine host and password.
    db::SqlConnection blank("blank.fdb");
    blank.setParams({{"Database", engine.host + ":" + (folder.path() / account / "db/blank.fdb").string()},
                     {"User_Name", "SYSDBA"},
                     {"Password", engine.password}});
    db::SqlDataSet row(&blank);
    row.setCommandText("SELECT ADMIN_PASS FROM OPTIONS");
    row.open();
    for (const data::Row& r : row.rows()) EXPECT_EQ(data::valueToText(r.at(0)), read->AdminPass) << account;
    row.close();
    blank.close();
  }
  // Two accounts do not share an admin password.
  EXPECT_NE(pairs["acme"].AdminPass, pairs["beta"].AdminPass);
}

TEST_F(LoginMethodsTest, WithADatabaseHostAnAccountsDatabasesStayInItsOwnFolder) {
  // "datadir.txt" names a database host for the main library; a hosted
  // account's databases are its own engine's, in the account's folder.
  const TempDir hostFolder("ostrel-hostdb");
  const fs::path shared = hostFolder.path();
  // The host line is an address, a colon and the shared folder's path.
  writeFile(folder.path() / "datadir.txt", "127.0.0.1:" + shared.string() + "\n");
  auto module = newModule();
  ASSERT_TRUE(module->ExecCreateUser("acme"));
  EXPECT_TRUE(fs::is_regular_file(folder.path() / "acme/db/db.fdb"));
  EXPECT_TRUE(fs::is_empty(shared));  // nothing of the account on the host
}

TEST_F(LoginMethodsTest, RefusesNamesThatAreNotNewPlainFolders) {
  auto module = newModule();
  // The program folder and its own folders exist: False, as for any
  // existing folder.
  for (const std::string name : {"", "data", "db", "Blank_DB", "udf"})
    EXPECT_FALSE(module->ExecCreateUser(name)) << name;
  // Anything but letters, digits, '_' and '-' is refused with the reason.
  const std::vector<std::string> refused = {".",         "..",    "../escape", "a/b",    "a\\b",
                                            "/tmp/x",    "a;b",   ".security", "acme ",  "a#b",
                                            "-acme",     "_acme", "caf\xc3\xa9", "a=b", std::string(65, 'q')};
  // Each name must throw with a message that mentions the account id. A 65-letter name is refused
  // while a 64-letter one is accepted below, and a leading '_' or '-' is refused even though both
  // characters are allowed inside a name.
  for (const std::string& name : refused) {
    try {
      module->ExecCreateUser(name);
      ADD_FAILURE() << name << " was not refused";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("account id"), std::string::npos) << name << ": " << e.what();
    }
  }
  // None of the refused names created a folder in or above the program folder.
  EXPECT_FALSE(fs::exists(folder.path().parent_path() / "escape"));
  EXPECT_FALSE(fs::exists(folder.path() / "a"));
  EXPECT_FALSE(fs::exists(folder.path() / ".security"));
  for (const std::string& name : std::vector<std::string>{"acme_2", "Acme-West", "9lives", std::string(64, 'q')})
    EXPECT_TRUE(module->ExecCreateUser(name)) << name;
}

TEST_F(LoginMethodsTest, AMissingTemplateLeavesAnEmptyFolder) {
  // Without the template's db folder, the account folder is still made but stays empty and the
  // call returns false; a second call is then refused as for any existing folder.
  fs::remove_all(folder.path() / "blank_db/db");
  auto module = newModule();
  EXPECT_FALSE(module->ExecCreateUser("acme"));
  EXPECT_TRUE(fs::is_directory(folder.path() / "acme"));
  EXPECT_TRUE(fs::is_empty(folder.path() / "acme"));
  EXPECT_FALSE(module->ExecCreateUser("acme"));
}

}  // namespace
}  // namespace ostrel::test
