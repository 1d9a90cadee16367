// Library management as a client sees it over TCP: the whole life of a
// library, the names refused, errors that reach the client, and a selection
// that moves the sessions of one account only; with the library databases
// embedded and on a Firebird server.

#include <filesystem>

#include "tests/server/container/ContainerFixture.h"

namespace stdfs = std::filesystem;

namespace ostrel::test {
namespace {

using rpc::Arg;

// Runs each test once per database mode in kBothDatabaseModes, instantiated below. The fixture
// puts a different marker title into the main library and into the blank template, so a query
// shows which database a session is reading.
class LibraryManagementTest : public InBothDatabaseModes<ContainerFixture> {
 protected:
  // The base SetUp runs first, and a skipped mode returns before any database is touched. The
  // marks are written before start(), so the server opens databases that already hold them.
  void SetUp() override {
    ContainerFixture::SetUp();
    if (IsSkipped()) return;
    execute(folder.libraryDb(), "INSERT INTO LIBRARY (IDNO, TITLE) VALUES (0, 'main-mark')");
    execute(folder.blankDb(), "INSERT INTO LIBRARY (IDNO, TITLE) VALUES (0, 'blank-mark')");
    start();
    ASSERT_EQ(server->startupError(), "");
  }

  // Logs in as the admin, whose login name carries an "L" prefix.
  std::unique_ptr<rpc::Client> login() const { return connect("L" + admin(), adminPass()); }

  // Sends every argument as text and reads the result as a boolean. A server-side error arrives as
  // rpc::RemoteError instead of a False result.
  static bool call(rpc::Client& client, const std::string& method, const std::vector<std::string>& args) {
    std::vector<Arg> wire;
    for (const auto& a : args) wire.push_back(Arg::text(a));
    return client.call(method, wire).result.asBoolean();
  }

  // The marked titles the session reads from its selected library.
  static std::vector<std::string> marks(rpc::Client& client) {
    // ORDER BY keeps the list stable when a library holds both "blank-mark" and a mark of its own.
    client.call("ExecSQL", {Arg::text("SELECT TITLE FROM LIBRARY WHERE TITLE LIKE '%-mark' ORDER BY TITLE")});
    std::vector<std::string> titles;
    for (const auto& row : client.fetchProvider("DataSetProvider1").rows) titles.push_back(data::valueToText(row[0]));
    return titles;
  }

  // Reads the catalogue of libraries straight from the main library file, without going through
  // the server.
  std::vector<data::Row> dbsRows() const { return query(folder.libraryDb(), "SELECT DB_NAME, DB_FILE FROM DBS"); }
};

TEST_P(LibraryManagementTest, ALibraryFromCreationToDeletion) {
  auto admin = login();
  // With no libraries yet, the first free name is db1.fdb. Once that name is taken, the next
  // answer is db2.fdb.
  const std::string name = admin->call("GetUniqueDbName", {}).result.asText();
  ASSERT_EQ(name, "db1.fdb");
  ASSERT_TRUE(call(*admin, "CreateNewLibrary", {"Branch 'East'", name}));
  EXPECT_EQ(admin->call("GetUniqueDbName", {}).result.asText(), "db2.fdb");
  EXPECT_EQ(dbsRows(), (std::vector<data::Row>{{data::Value(std::string("Branch 'East'")), data::Value(name)}}));

  ASSERT_TRUE(call(*admin, "SetLibraryDB", {name}));
  // The mark goes into the new file directly. Reading back both "blank-mark" and "east-mark" shows
  // the new library began as a copy of the blank template.
  execute(folder.paths().dbDir / name, "INSERT INTO LIBRARY (IDNO, TITLE) VALUES (0, 'east-mark')");
  EXPECT_EQ(marks(*admin), (std::vector<std::string>{"blank-mark", "east-mark"}));
  // This session logs in after the selection, yet it also reads the new library.
  auto later = login();  // a session that starts now works on the selection too
  EXPECT_EQ(marks(*later), (std::vector<std::string>{"blank-mark", "east-mark"}));

  EXPECT_TRUE(call(*admin, "RenameLibrary", {name, "East"}));
  EXPECT_EQ(data::valueToText(dbsRows().at(0).at(0)), "East");

  ASSERT_TRUE(call(*admin, "SetLibraryDB", {"db.fdb"}));
  EXPECT_EQ(marks(*admin), (std::vector<std::string>{"main-mark"}));
  // Waits until the server has dropped the closed session, leaving only the admin's session, which
  // is back on db.fdb.
  later->close();
  ASSERT_TRUE(eventually([&] { return server->sessions().count() == 1; }));
  // Deleting removes the database file, its data folder under dataRoot and its catalogue row.
  ASSERT_TRUE(call(*admin, "DeleteLibrary", {name}));
  EXPECT_FALSE(stdfs::exists(folder.paths().dbDir / name));
  EXPECT_FALSE(stdfs::exists(folder.paths().dataRoot / "db1"));
  EXPECT_TRUE(dbsRows().empty());
  EXPECT_EQ(marks(*admin), (std::vector<std::string>{"main-mark"}));
}

TEST_P(LibraryManagementTest, RefusedNamesAndErrorsReachTheClientAsSuch) {
  auto admin = login();
  // The names cover a path escape, a subfolder, a missing extension, and the main and blank
  // database names. Each one is refused with False by both create and delete.
  for (const std::string bad : {"../db1.fdb", "db/db1.fdb", "db1", "db.fdb", "blank.fdb"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(call(*admin, "CreateNewLibrary", {"x", bad}));
    EXPECT_FALSE(call(*admin, "DeleteLibrary", {bad}));
  }
  EXPECT_FALSE(call(*admin, "SetLibraryDB", {"../db1.fdb"}));
  EXPECT_TRUE(dbsRows().empty());
  EXPECT_TRUE(stdfs::exists(folder.libraryDb()));
  EXPECT_EQ(marks(*admin), (std::vector<std::string>{"main-mark"}));

  // A library whose data folder went missing: the client gets the error.
  ASSERT_TRUE(call(*admin, "CreateNewLibrary", {"Gone", "db1.fdb"}));
  // Deleting while the data folder is missing throws RemoteError to the client.
  stdfs::remove_all(folder.paths().dataRoot / "db1");
  EXPECT_THROW(call(*admin, "DeleteLibrary", {"db1.fdb"}), rpc::RemoteError);
  EXPECT_EQ(marks(*admin), (std::vector<std::string>{"main-mark"}));  // the session goes on
}

INSTANTIATE_TEST_SUITE_P(DatabaseModes, LibraryManagementTest, kBothDatabaseModes, databaseModeName);

// Hosted accounts (embedded: with a database host every account shares the
// database folder of "datadir.txt").
class AccountLibraryTest : public ContainerFixture {};

// The hosting option is written before start(). ExecCreateUser makes the "acme" folder with a
// database of its own. Its ADMIN_PASS is set directly so that the account's login can use
// "acme-pass".
TEST_F(AccountLibraryTest, ASelectionMovesTheSessionsOfItsOwnAccountOnly) {
  execute(folder.libraryDb(), "INSERT INTO LIBRARY (IDNO, TITLE) VALUES (0, 'main-mark')");
  writeOptions({"IsTavenorHosted=Y"});
  start();
  auto main = connect("L" + admin(), adminPass());
  ASSERT_TRUE(main->call("ExecCreateUser", {Arg::text("acme")}).result.asBoolean());
  execute(folder.path() / "acme" / "db" / "db.fdb", "UPDATE OPTIONS SET ADMIN_PASS = 'acme-pass'");
  auto acme = connect("L" + admin(), "acme-pass", "acme");

  ASSERT_TRUE(acme->call("SetLibraryDB", {Arg::text("db.fdb")}).result.asBoolean());
  ASSERT_TRUE(acme->call("CreateNewLibrary", {Arg::text("Acme east"), Arg::text("db1.fdb")}).result.asBoolean());
  execute(folder.path() / "acme" / "db" / "db1.fdb", "INSERT INTO LIBRARY (IDNO, TITLE) VALUES (0, 'acme-mark')");
  ASSERT_TRUE(acme->call("SetLibraryDB", {Arg::text("db1.fdb")}).result.asBoolean());

  // Every expected list here has at most one title, so this query needs no ORDER BY.
  auto marks = [](rpc::Client& client) {
    client.call("ExecSQL", {Arg::text("SELECT TITLE FROM LIBRARY WHERE TITLE LIKE '%-mark'")});
    std::vector<std::string> titles;
    for (const auto& row : client.fetchProvider("DataSetProvider1").rows) titles.push_back(data::valueToText(row[0]));
    return titles;
  };
  EXPECT_EQ(marks(*acme), (std::vector<std::string>{"acme-mark"}));
  EXPECT_EQ(marks(*main), (std::vector<std::string>{"main-mark"}));
  auto secondMain = connect("L" + admin(), adminPass());
  EXPECT_EQ(marks(*secondMain), (std::vector<std::string>{"main-mark"}));
  // An account's login selects that account's main library again.
  auto secondAcme = connect("L" + admin(), "acme-pass", "acme");
  // A new acme login is back on acme's main library, which holds no mark, even though an earlier
  // acme session selected db1.fdb.
  EXPECT_EQ(marks(*secondAcme), (std::vector<std::string>{}));
  EXPECT_TRUE(stdfs::is_directory(folder.path() / "acme" / "data" / "db1"));
  // The acme library is registered in acme's own catalogue and never in the main account's.
  EXPECT_TRUE(query(folder.libraryDb(), "SELECT * FROM DBS").empty());
}

}  // namespace
}  // namespace ostrel::test
