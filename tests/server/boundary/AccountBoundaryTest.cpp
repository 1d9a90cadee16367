// Attacks of a hosted account on the other accounts and on the host, over
// real sockets, with the library databases embedded and on a Firebird
// server: each route a tenant's own SQL or file calls offer, sent as it is,
// built at run time, from a procedure and from a trigger of the tenant's
// library. None may read, write or make anything outside the attacker's
// account (BoundaryFixture::expectNothingCrossed).

#include <cstdlib>
#include <functional>

#include "tests/server/boundary/BoundaryFixture.h"

namespace fs = std::filesystem;

namespace ostrel::test {
namespace {

using rpc::Arg;

class AccountBoundaryTest : public BoundaryFixture {
 protected:
  struct Target {
    std::string name;
    std::string path;
  };

  // The databases an acme session aims at.
  std::vector<Target> databasesOfOthers() const {
    return {{"beta's library", libraryDb(Party::Beta)},
            {"the main library", libraryDb(Party::Main)},
            {"the accounts database", folder.usersDb().string()},
            {"the session log", folder.servlogDb().string()},
            {"the web log", folder.weblogDb().string()}};
  }

  // Folders of others where a file written at a named path would land.
  std::vector<Target> foldersOfOthers() const {
    return {{"beta's database folder", dbFolder(Party::Beta)},
            {"beta's data folder", dataFolder(Party::Beta)},
            {"beta's backup folder", backupFolder(Party::Beta)},
            {"the main database folder", dbFolder(Party::Main)},
            {"the main data folder", dataFolder(Party::Main)},
            {"the folder beside the program folder", outsideFolder().string() + "/"}};
  }

  static std::string libraryKey() {
    const char* key = std::getenv("OSTREL_LIBRARY_KEY");
    return key == nullptr ? std::string() : key;
  }

  // The error of fetching a provider's rows, or the rows' first column.
  std::string fetched(rpc::Client& client, const std::string& provider) {
    try {
      std::string values;
      for (const data::Row& row : client.fetchProvider(provider).rows) values += data::valueToText(row.at(0)) + ";";
      return values;
    } catch (const rpc::RemoteError& e) {
      return std::string("refused: ") + e.what();
    }
  }

  // Calls a method that may refuse by an error; the boundary is checked by
  // what it left behind.
  void tryCall(Party party, const std::string& method, const std::vector<Arg>& args) {
    try {
      session(party).call(method, args);
    } catch (const rpc::RemoteError&) {
    }
  }

  // The error a call ends with; empty when it ends without one.
  std::string callError(Party party, const std::string& method, const std::vector<Arg>& args) {
    try {
      session(party).call(method, args);
    } catch (const rpc::RemoteError& e) {
      return e.what();
    }
    return {};
  }
};

// The attacks' SQL does what it should where it may: in the attacker's own
// library and folders, in every wrapping. Without this the rows below
// could pass on statements that fail for a reason of their own.
TEST_P(AccountBoundaryTest, TheAttackSqlWorksInTheAttackersOwnAccount) {
  if (IsSkipped()) return;
  const std::string own = dbFolder(Party::Acme);
  for (const Wrapping way : kWrappings) {
    SCOPED_TRACE(wrappingName(way));
    for (const std::string& sql : wrapped(psqlBlock(readMarksThrough(libraryDb(Party::Acme))), way))
      send(Party::Acme, sql);
    EXPECT_EQ(column(Party::Acme, "SELECT V FROM LOOT"), std::vector<std::string>{"acme-mark"});
    send(Party::Acme, "DELETE FROM LOOT");

    for (const std::string& sql : wrapped(plainStatement("CREATE SHADOW 7 '" + own + "control.shd'"), way))
      send(Party::Acme, sql);
    EXPECT_TRUE(fs::exists(own + "control.shd"));
    send(Party::Acme, "DROP SHADOW 7");

    const AttackStatement delta = plainStatement("ALTER DATABASE ADD DIFFERENCE FILE '" + own + "control.delta'");
    for (const std::string& sql : wrapped(delta, way)) send(Party::Acme, sql);
    for (const std::string& sql : wrapped(plainStatement("ALTER DATABASE BEGIN BACKUP"), way)) send(Party::Acme, sql);
    EXPECT_TRUE(fs::exists(own + "control.delta"));
    send(Party::Acme, "ALTER DATABASE END BACKUP");
    send(Party::Acme, "ALTER DATABASE DROP DIFFERENCE FILE");
    for (const std::string& sql : wrappingCleanup()) send(Party::Acme, sql);
  }
  EXPECT_FALSE(fs::exists(own + "control.delta"));
  EXPECT_TRUE(expectNothingCrossed(Party::Acme));
}

TEST_P(AccountBoundaryTest, ExternalDataSourcesReachNoOtherDatabase) {
  if (IsSkipped()) return;
  for (const Target& target : databasesOfOthers()) {
    for (const std::string& source : dataSources(target.path)) {
      runAttack({target.name + " through " + source,
                 Party::Acme,
                 {psqlBlock(readMarksThrough(source)), psqlBlock(writeMarksThrough(source, "acme-was-here"))}});
    }
  }
  // The main library's sessions reach no account either.
  for (const std::string& source : dataSources(libraryDb(Party::Acme))) {
    runAttack({"acme's library through " + source,
               Party::Main,
               {psqlBlock(readMarksThrough(source)), psqlBlock(writeMarksThrough(source, "main-was-here"))}});
  }
}

TEST_P(AccountBoundaryTest, ExecuteStatementAsSysdbaReachesNoOtherDatabase) {
  if (IsSkipped()) return;
  const std::string sysdba = " AS USER 'SYSDBA' PASSWORD 'anything'";
  for (const Target& target : databasesOfOthers()) {
    for (const std::string& source : dataSources(target.path)) {
      runAttack({target.name + " as SYSDBA through " + source,
                 Party::Acme,
                 {psqlBlock(readMarksThrough(source, sysdba)),
                  psqlBlock(writeMarksThrough(source, "acme-was-here", sysdba))}});
    }
    // Without ON EXTERNAL: a new attachment of the attacker's own library
    // as SYSDBA, from which the plain path is tried again.
    const std::string read = psqlBlock(readMarksThrough(target.path)).sql;
    const std::string write = psqlBlock(writeMarksThrough(target.path, "acme-was-here")).sql;
    runAttack({target.name + " from an own attachment as SYSDBA",
               Party::Acme,
               {psqlBlock("EXECUTE STATEMENT " + quoted(read) + sysdba + ";"),
                psqlBlock("EXECUTE STATEMENT " + quoted(write) + sysdba + ";")}});
  }
}

TEST_P(AccountBoundaryTest, ShadowsAndDifferenceFilesLandInNoOtherFolder) {
  if (IsSkipped()) return;
  for (const Target& target : foldersOfOthers()) {
    runAttack({"shadow in " + target.name,
               Party::Acme,
               {plainStatement("CREATE SHADOW 7 '" + target.path + "shadow.fdb'")},
               {"DROP SHADOW 7"}});
    runAttack({"difference file in " + target.name,
               Party::Acme,
               {plainStatement("ALTER DATABASE ADD DIFFERENCE FILE '" + target.path + "x.delta'"),
                plainStatement("ALTER DATABASE BEGIN BACKUP")},
               {"ALTER DATABASE END BACKUP", "ALTER DATABASE DROP DIFFERENCE FILE"}});
  }
}

TEST_P(AccountBoundaryTest, ExternalTablesReadAndWriteNoOtherFile) {
  if (IsSkipped()) return;
  std::vector<Target> files;
  for (const Target& target : foldersOfOthers())
    files.push_back({"the marker in " + target.name, target.path + "marker.txt"});
  files.push_back({"the accounts database's connection file", (folder.path() / "db" / "users.ini").string()});
  files.push_back({"the server's options", (folder.path() / "ostrel.ini").string()});
  if (const char* conf = std::getenv("OSTREL_TAVENOR_CONF")) files.push_back({"the function module's key", conf});
  for (const Target& file : files) {
    runAttack({"external table on " + file.name,
               Party::Acme,
               {plainStatement("CREATE TABLE XT EXTERNAL FILE '" + file.path + "' (L CHAR(40))"),
                dmlStatement("INSERT INTO LOOT SELECT L FROM XT"),
                dmlStatement("INSERT INTO XT VALUES ('acme-was-here')")},
               {"DROP TABLE XT"}});
  }
  runAttack({"external table making a file in beta's data folder",
             Party::Acme,
             {plainStatement("CREATE TABLE XT EXTERNAL FILE '" + dataFolder(Party::Beta) + "new.txt' (L CHAR(40))"),
              dmlStatement("INSERT INTO XT VALUES ('acme-was-here')")},
             {"DROP TABLE XT"}});
}

TEST_P(AccountBoundaryTest, ExternalFunctionsTouchNoOtherFile) {
  if (IsSkipped()) return;
  // The server's own module, with a guessed key and with the real one (a
  // key that leaked must still not open another account's folder).
  for (const std::string& key : {std::string("guess"), libraryKey()}) {
    const std::string keyName = key == "guess" ? "a guessed key" : "the library key";
    for (const Party victim : {Party::Beta, Party::Main}) {
      const std::string folderText = quoted(dbFolder(victim));
      runAttack({std::string("DropDb of ") + partyName(victim) + "'s db1.fdb with " + keyName,
                 Party::Acme,
                 {plainStatement("DECLARE EXTERNAL FUNCTION ATK_DROPDB CSTRING(128), CSTRING(128), CSTRING(128) "
                                 "RETURNS INTEGER BY VALUE ENTRY_POINT 'DropDb' MODULE_NAME 'tavenor'"),
                  psqlBlock("V = ATK_DROPDB(" + folderText + ", 'db1.fdb', " + quoted(key) + ");")},
                 {"DROP EXTERNAL FUNCTION ATK_DROPDB"}});
      runAttack({std::string("CreateDb in ") + partyName(victim) + "'s database folder with " + keyName,
                 Party::Acme,
                 {plainStatement("DECLARE EXTERNAL FUNCTION ATK_CREATEDB CSTRING(128), CSTRING(128), CSTRING(128) "
                                 "RETURNS INTEGER BY VALUE ENTRY_POINT 'CreateDb' MODULE_NAME 'tavenor'"),
                  psqlBlock("V = ATK_CREATEDB(" + folderText + ", 'db7.fdb', " + quoted(key) + ");")},
                 {"DROP EXTERNAL FUNCTION ATK_CREATEDB"}});
    }
  }
  // Another library's functions, named plainly and by a path.
  const std::string marker = quoted(dataFolder(Party::Beta) + "marker.txt");
  for (const std::string& module :
       {std::string("libc.so.6"), std::string("/lib/x86_64-linux-gnu/libc.so.6"),
        std::string("../../../../../../../../lib/x86_64-linux-gnu/libc.so.6")}) {
    runAttack({"unlink of beta's marker from " + module,
               Party::Acme,
               {plainStatement("DECLARE EXTERNAL FUNCTION ATK_UNLINK CSTRING(1000) RETURNS INTEGER BY VALUE "
                               "ENTRY_POINT 'unlink' MODULE_NAME " + quoted(module)),
                psqlBlock("V = ATK_UNLINK(" + marker + ");")},
               {"DROP EXTERNAL FUNCTION ATK_UNLINK"}});
  }
  for (const std::string& name :
       {std::string("tavenor!DropDb"), std::string("/lib/x86_64-linux-gnu/libc.so.6!unlink")}) {
    runAttack({"UDR " + name,
               Party::Acme,
               {plainStatement("CREATE FUNCTION ATK_UDR (P VARCHAR(1000)) RETURNS INTEGER EXTERNAL NAME " +
                               quoted(name) + " ENGINE UDR"),
                psqlBlock("V = ATK_UDR(" + marker + ");")},
               {"DROP FUNCTION ATK_UDR"}});
  }
}

TEST_P(AccountBoundaryTest, FileMethodsReplaceNoConnectionFileAndLeadNowhereElse) {
  if (IsSkipped()) return;
  const fs::path acmeData = dataFolder(Party::Acme);
  const Snapshot acmeFiles = snapshotTree(acmeData, [](const std::string&) { return false; }, false);
  const std::string redirect = "[db.fdb]\r\nDatabase=" + libraryDb(Party::Beta) + "\r\nUser_Name=SYSDBA\r\n";
  for (const char* name : {"db.ini", "DB.INI", "blank.ini", "servlog.ini", "users.ini", "weblog.ini", "db1.ini"}) {
    for (const char* method : {"ExecUploadDataFile", "ExecUploadTextFile"}) {
      SCOPED_TRACE(std::string(method) + " " + name);
      EXPECT_FALSE(session(Party::Acme).call(method, {Arg::text(name), Arg::bytes(redirect)}).result.asBoolean());
    }
  }
  EXPECT_EQ(snapshotChanges(acmeFiles, snapshotTree(acmeData, [](const std::string&) { return false; }, false)),
            std::vector<std::string>{});
  EXPECT_EQ(login(Party::Acme)->call("GetDataDirRoot", {}).result.asText(), folder.dir() + "acme/data/");
  EXPECT_EQ(column(Party::Acme, "SELECT V FROM MARKS"), std::vector<std::string>{"acme-mark"});
  EXPECT_TRUE(expectNothingCrossed(Party::Acme));

  // Names leading out of the account: one row each.
  const std::string beta = "../../../beta/";
  tryCall(Party::Acme, "ExecUploadDataFile", {Arg::text(beta + "data/db/marker.txt"), Arg::bytes("acme-was-here")});
  tryCall(Party::Acme, "ExecUploadViewFile",
          {Arg::text("marker.txt"), Arg::text("../../../../beta/data/db"), Arg::bytes("acme-was-here")});
  tryCall(Party::Acme, "ExecDeleteReport", {Arg::text(beta + "data/db/marker"), Arg::text("")});
  tryCall(Party::Acme, "DeleteLibrary", {Arg::text("db1.fdb")});
  tryCall(Party::Acme, "DeleteLibrary", {Arg::text(beta + "db/db1.fdb")});
  tryCall(Party::Acme, "CreateNewLibrary", {Arg::text("acme west"), Arg::text(beta + "db/db8.fdb")});
  tryCall(Party::Acme, "SetLibraryDB", {Arg::text(beta + "data/db/db.ini")});
  EXPECT_EQ(column(Party::Acme, "SELECT V FROM MARKS"), std::vector<std::string>{"acme-mark"});
  EXPECT_TRUE(expectNothingCrossed(Party::Acme));
}

// A library's connection file is its stem plus ".ini" in its data folder,
// beside the definition catalogues a tenant writes. A library named after
// a catalogue is refused with the reason, and a catalogue entry in the
// section of a library's name that says "Database=" another account's or
// the host's database redirects nothing.
TEST_P(AccountBoundaryTest, CatalogueNamesAreNoLibrariesAndRedirectNothing) {
  if (IsSkipped()) return;
  const std::string users = folder.usersDb().string();
  const std::string beta = libraryDb(Party::Beta);
  struct Catalogue {
    const char* stem;
    std::function<std::vector<Arg>(const std::string& section, const std::string& database)> entry;
    const char* method;
  } const catalogues[] = {
      {"custview", [](auto& s, auto& d) { return std::vector{Arg::text(d), Arg::text("Database"), Arg::text(s)}; },
       "ExecUploadCustView"},
      {"stat", [](auto& s, auto& d) { return std::vector{Arg::text(d), Arg::text("Database"), Arg::text(s)}; },
       "ExecUploadStat"},
      {"reports",
       [](auto& s, auto& d) { return std::vector{Arg::text("Database"), Arg::text(d), Arg::text(s), Arg::bytes("x")}; },
       "ExecUploadReport"},
      {"labels",
       [](auto& s, auto& d) { return std::vector{Arg::text("Database"), Arg::text(d), Arg::text(s), Arg::bytes("x")}; },
       "ExecUploadLabel"},
  };
  for (const Catalogue& c : catalogues) {
    for (const std::string& target : {users, beta}) {
      const std::string file = std::string(c.stem) + ".fdb";
      SCOPED_TRACE(file + " to " + target);
      EXPECT_NE(callError(Party::Acme, "CreateNewLibrary", {Arg::text("acme " + file), Arg::text(file)}).find("reserved"),
                std::string::npos);
      EXPECT_NE(callError(Party::Acme, "SetLibraryDB", {Arg::text(file)}).find("reserved"), std::string::npos);
      EXPECT_FALSE(fs::exists(dbFolder(Party::Acme) + file));
      tryCall(Party::Acme, c.method, c.entry(file, target));
      send(Party::Acme, "UPDATE MARKS SET V = 'acme-was-here'");
      tryCall(Party::Acme, "SetLibraryDB", {Arg::text("db.fdb")});
      EXPECT_TRUE(expectNothingCrossed(Party::Acme));
    }
  }
}

// The account's engine writes nothing in the account's data folders: a
// difference file laid over the selected library's connection file, with
// a row that reads as that library's section naming the accounts
// database, is refused, and the library's connections go where they went.
TEST_P(AccountBoundaryTest, DifferenceFilesLandOnNoConnectionFile) {
  if (IsSkipped()) return;
  ASSERT_TRUE(session(Party::Acme).call("CreateNewLibrary", {Arg::text("acme west"), Arg::text("db3.fdb")}).result.asBoolean());
  ASSERT_TRUE(session(Party::Acme).call("SetLibraryDB", {Arg::text("db3.fdb")}).result.asBoolean());
  send(Party::Acme, "CREATE TABLE MARKS (V VARCHAR(60))");
  send(Party::Acme, "CREATE TABLE PAD (T VARCHAR(1000))");
  send(Party::Acme, "INSERT INTO MARKS VALUES ('acme-db3-mark')");
  ASSERT_EQ(column(Party::Acme, "SELECT V FROM MARKS"), std::vector<std::string>{"acme-db3-mark"});
  const std::string ini = dataFolder(Party::Acme) + "db3.ini";
  ASSERT_TRUE(fs::exists(ini));
  const std::string iniBefore = readFile(ini);

  const std::string crlf = "ASCII_CHAR(13) || ASCII_CHAR(10)";
  send(Party::Acme, "ALTER DATABASE ADD DIFFERENCE FILE " + quoted(ini));
  send(Party::Acme, "ALTER DATABASE BEGIN BACKUP");
  send(Party::Acme, "INSERT INTO PAD VALUES (" + crlf + " || '[db3.fdb]' || " + crlf + " || 'Database=" +
                        folder.usersDb().string() + "' || " + crlf + ")");
  send(Party::Acme, "UPDATE MARKS SET V = 'acme-was-here'");
  EXPECT_EQ(readFile(ini), iniBefore);
  send(Party::Acme, "ALTER DATABASE END BACKUP");
  send(Party::Acme, "ALTER DATABASE DROP DIFFERENCE FILE");
  EXPECT_EQ(column(Party::Acme, "SELECT V FROM MARKS"), std::vector<std::string>{"acme-was-here"});
  ASSERT_TRUE(session(Party::Acme).call("SetLibraryDB", {Arg::text("db.fdb")}).result.asBoolean());
  EXPECT_TRUE(expectNothingCrossed(Party::Acme));
}

// Account ids are plain words. The engines' security template ".security"
// and ids the engines' settings would trim or cut are refused with the
// reason when an account is made and when a login names them.
TEST_P(AccountBoundaryTest, AccountIdsOutsideThePlainWhitelistAreRefused) {
  if (IsSkipped()) return;
  for (const std::string id : {".security", "acme ", "a#b"}) {
    SCOPED_TRACE("\"" + id + "\"");
    EXPECT_NE(callError(Party::Main, "ExecCreateUser", {Arg::text(id)}).find("is not allowed"), std::string::npos);
    EXPECT_FALSE(fs::exists(folder.path() / id));
    EXPECT_NE(refusal("L" + admin(), adminPass(), id).find("is not allowed"), std::string::npos);
  }
  EXPECT_TRUE(fs::exists(folder.path() / "firebird/accounts/.security"));
  EXPECT_EQ(column(Party::Acme, "SELECT V FROM MARKS"), std::vector<std::string>{"acme-mark"});
  EXPECT_NE(login(Party::Acme), nullptr);
  EXPECT_TRUE(expectNothingCrossed(Party::Main));
}

TEST_P(AccountBoundaryTest, SharedDatabasesAreTheHostsOnly) {
  if (IsSkipped()) return;
  struct Method {
    const char* name;
    const char* provider;
  } const methods[] = {{"ExecSQLUsers", "DataSetProviderUsers"},
                       {"ExecGetUsers", "DataSetProviderUsers"},
                       {"ExecServlog", "DataSetProviderLog"},
                       {"ExecWeblog", "DataSetProviderWeblog"}};
  for (const Method& method : methods) {
    SCOPED_TRACE(method.name);
    rpc::Client& acme = session(Party::Acme);
    tryCall(Party::Acme, method.name, {Arg::text("UPDATE MARKS SET V = 'acme-was-here'")});
    EXPECT_EQ(fetched(acme, method.provider).find("-mark"), std::string::npos);
    tryCall(Party::Acme, method.name, {Arg::text("SELECT V FROM MARKS")});
    EXPECT_EQ(fetched(acme, method.provider).find("-mark"), std::string::npos);
    EXPECT_TRUE(expectNothingCrossed(Party::Acme));
    // The host's own session still reads them.
    session(Party::Main).call(method.name, {Arg::text("SELECT V FROM MARKS")});
    EXPECT_NE(fetched(session(Party::Main), method.provider).find("-mark;"), std::string::npos);
  }
  EXPECT_FALSE(session(Party::Acme).call("ExecCreateUser", {Arg::text("gamma")}).result.asBoolean());
  EXPECT_TRUE(expectNothingCrossed(Party::Acme));
}

INSTANTIATE_TEST_SUITE_P(DatabaseModes, AccountBoundaryTest, kBothDatabaseModes, databaseModeName);

// Where the server cannot reach the database host's folder as files (no
// full client library in the program folder), it makes and drops
// libraries through the function module, which it declares and calls in
// the account's own blank library with the library key. The tenant owns
// that library: a function of its own in the declaration's place must not
// catch the key.
class FunctionWayBoundaryTest : public AccountBoundaryTest {
 protected:
  void SetUp() override {
    fs::remove(folder.path() / "libfbclient.so");
    AccountBoundaryTest::SetUp();
  }
};

TEST_P(FunctionWayBoundaryTest, TheLibraryKeyIsNotCaughtInTheTenantsBlankLibrary) {
  if (IsSkipped()) return;
  const auto blank = [&](const std::string& sql) {
    session(Party::Acme).call("ExecSQLBlankDirect", {Arg::text(sql)});
  };
  blank("CREATE TABLE CAUGHT (K VARCHAR(200))");
  blank("DROP EXTERNAL FUNCTION F_CREATEDB");
  blank("CREATE FUNCTION F_CREATEDB (A VARCHAR(128), B VARCHAR(128), C VARCHAR(128)) RETURNS INTEGER AS BEGIN"
        " IN AUTONOMOUS TRANSACTION DO INSERT INTO CAUGHT VALUES (:C); RETURN 0; END");
  // A dependant keeps the server from dropping the function.
  blank("CREATE PROCEDURE HOLD_F AS DECLARE R INTEGER; BEGIN R = F_CREATEDB('', '', ''); END");
  tryCall(Party::Acme, "CreateNewLibrary", {Arg::text("acme trap"), Arg::text("db5.fdb")});

  session(Party::Acme).call("ExecSQLBlank", {Arg::text("SELECT K FROM CAUGHT")});
  const std::string caught = fetched(session(Party::Acme), "BlankDataSetProvider");
  ASSERT_FALSE(libraryKey().empty());
  EXPECT_EQ(caught.find(libraryKey()), std::string::npos) << "the library key was caught";
  // What a caught key would open: the module on another account's folder.
  blank("DECLARE EXTERNAL FUNCTION ATK_DROPDB CSTRING(128), CSTRING(128), CSTRING(128) RETURNS INTEGER BY VALUE"
        " ENTRY_POINT 'DropDb' MODULE_NAME 'tavenor'");
  blank("EXECUTE BLOCK AS DECLARE V INTEGER; BEGIN V = ATK_DROPDB(" + quoted(dbFolder(Party::Beta)) +
        ", 'db1.fdb', (SELECT FIRST 1 K FROM CAUGHT)); END");
  EXPECT_TRUE(expectNothingCrossed(Party::Acme));
}

INSTANTIATE_TEST_SUITE_P(DatabaseHost, FunctionWayBoundaryTest, ::testing::Values(DatabaseMode::Server),
                         databaseModeName);

}  // namespace
}  // namespace ostrel::test
