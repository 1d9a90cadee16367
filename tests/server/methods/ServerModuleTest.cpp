// Session life of the remote-method module: folders, connection loading,
// the busy-flag wait and the providers' fetch handler.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/db/DbError.h"
#include "tests/server/methods/ModuleFixture.h"

namespace fs = std::filesystem;

namespace ostrel::test {
namespace {

using methods::TServerMethods1;

// Every helper used below (folder, main(), moduleSettings, newModule) comes from ModuleFixture;
// this suite adds nothing of its own.
class ServerModuleTest : public ModuleFixture {};

TEST_F(ServerModuleTest, FoldersOfANewModuleAreCreated) {
  // The library's data folder is data/db2/ and its picture subfolder is named db2_img, so
  // graphicDir is expected to join them as data/db2/db2_img/.
  main().setSelectedLibrary({"db2.ini", folder.dir() + "data/db2/", folder.dir() + "data/",
                               "db2_img", ""});
  // Only the library folder is made here, so the four subfolders checked below can only come from
  // building the module.
  fs::create_directories(folder.path() / "data/db2");
  auto module = newModule();
  EXPECT_FALSE(module->isTavenorHosted());
  EXPECT_EQ(module->graphicDir(), folder.dir() + "data/db2/db2_img/");
  EXPECT_EQ(module->coverImgDir(), folder.dir() + "data/db2/cover_img/");
  for (const char* sub : {"db2_img", "cover_img", "view", "expimp"})
    EXPECT_TRUE(fs::is_directory(folder.path() / "data/db2" / sub)) << sub;
  EXPECT_EQ(main().folders().ViewFolder, folder.dir() + "data/db2/view/");
}

TEST_F(ServerModuleTest, AnAccountSwitchesEveryLaterModuleToHostedMode) {
  // A module made before any account is opened stays out of hosted mode.
  EXPECT_FALSE(newModule()->isTavenorHosted());
  fs::create_directories(folder.path() / "acme/data/db");
  // The account's folder acme/data/db is created first; opening the account makes it the module's
  // data directory.
  auto acme = newModule(methods::OpenAccount("acme"));
  EXPECT_TRUE(acme->isTavenorHosted());
  EXPECT_EQ(acme->dataDir(), folder.dir() + "acme/data/db/");
  // Opening the account also turns on NoAuthCheck, a process-wide switch, and the next module,
  // made with no account, is hosted as well.
  EXPECT_TRUE(methods::NoAuthCheck());
  EXPECT_TRUE(newModule()->isTavenorHosted());
}

TEST_F(ServerModuleTest, CreationLeavesTheUsersConnectionClosed) {
  auto module = newModule();
  // The users connection stays closed until a users method needs it.
  EXPECT_FALSE(module->SQLConnectionUsers.connected());
}

TEST_F(ServerModuleTest, ExecCloseBlankDbClosesAnOpenBlankConnection) {
  auto module = newModule();
  // Running a blank statement is what opens the blank connection, so the close below has something
  // to close.
  module->ExecSQLBlank("SELECT COUNT(*) FROM OPTIONS");
  ASSERT_TRUE(module->BlankSQLConnection.connected());
  module->ExecCloseBlankDb();
  EXPECT_FALSE(module->BlankSQLConnection.connected());
  module->ExecCloseBlankDb();  // closing a closed connection does nothing
  EXPECT_FALSE(module->BlankSQLConnection.connected());
}

TEST_F(ServerModuleTest, DataDirRoot) {
  struct Case {
    std::string dataDbDir, root;
  } cases[] = {{"/lib/data/db/", "/lib/data/"}, {"db/", ""}, {"/ab/", "/"}, {"abcd", ""}};
  auto module = newModule();
  for (const auto& c : cases) {
    // modifyFolders changes the shared folders, so the same module reads each new DataDbDir
    // without being rebuilt.
    main().modifyFolders([&](methods::Folders& f) { f.DataDbDir = c.dataDbDir; });
    EXPECT_EQ(module->GetDataDirRoot(), c.root) << c.dataDbDir;
  }
}

// The connection file is read before every connect, but only for how the
// driver talks: where the connection attaches and as whom stay the
// server's, whatever lines the file holds.
TEST_F(ServerModuleTest, ConnectionFileTunesEveryConnectButNeverRedirectsIt) {
  // Each database gets its own row in LIBRARY, so the title fetched below shows which file the
  // connection really attached to.
  execute(folder.blankDb(), "INSERT INTO LIBRARY (IDNO, TITLE, SUMMARY) VALUES (0, 'only in blank', 'x')");
  execute(folder.libraryDb(), "INSERT INTO LIBRARY (IDNO, TITLE, SUMMARY) VALUES (0, 'in the library', 'y')");
  const std::string ini = folder.dir() + "data/db/db.ini";
  // Each pass rewrites the file from this copy, so the redirects never pile up.
  const std::string original = readFile(ini);
  const std::string blank = folder.blankDb().string();
  const std::string redirects[] = {
      "Database=" + blank,
      "Database=localhost:" + blank,
      "database = " + blank,
      "User_Name=INTRUDER\r\nPassword=guess",
      "RoleName=RDB$ADMIN",
  };
  auto module = newModule();
  for (const std::string& lines : redirects) {
    SCOPED_TRACE(lines);
    // The redirect both replaces the file's own line and follows it (the
    // first of two equal keys is the one a reader takes).
    std::string text = original;
    // The redirect goes in before the file's own Database line, so it is the first of the two
    // equal keys.
    const auto pos = text.find("Database=");
    ASSERT_NE(pos, std::string::npos);
    text.insert(pos, lines + "\r\n");
    // The redirect is appended again, followed by ServerCharSet=UTF8, a tuning line whose effect
    // (a wide memo field) shows the file was read.
    writeFile(ini, text + lines + "\r\nServerCharSet=UTF8\r\n");
    // Closing the connection makes the next ExecSQL reconnect, and so reread the edited file.
    module->SQLConnection1.close();
    module->ExecSQL("SELECT TITLE, SUMMARY FROM LIBRARY");
    const data::DataPacket packet = module->fetchProvider("DataSetProvider1");
    ASSERT_EQ(packet.rows.size(), 1u);
    EXPECT_EQ(packet.rows[0][0], data::Value(std::string("in the library")));
    EXPECT_EQ(packet.fields[1].type, data::FieldType::WideMemo);  // the file's tuning was read
    // The connection's own parameters keep the library path, the SYSDBA user and no role, whatever
    // the file held.
    const db::ParamList& params = module->SQLConnection1.params();
    EXPECT_EQ(params.value("Database"), folder.libraryDb().string());
    EXPECT_EQ(params.value("User_Name"), "SYSDBA");
    EXPECT_FALSE(params.has("RoleName"));
  }
}

TEST_F(ServerModuleTest, LibraryConnectionWaitsWhileTheBusyFlagExists) {
  // A 10 ms step with up to 1000 steps, far longer than the 100 ms the remover needs.
  moduleSettings.busyWait = {std::chrono::milliseconds(10), 1000};
  // While this file exists in the db folder, the library connection does not open.
  const fs::path flag = folder.path() / "db" / "backup.$$$";
  writeFile(flag, "");
  auto module = newModule();
  // Removes the flag from a second thread while ExecSQL below is still waiting.
  std::thread remover([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    fs::remove(flag);
  });
  module->ExecSQL("SELECT COUNT(*) FROM OPTIONS");
  remover.join();
  EXPECT_FALSE(fs::exists(flag));
  ASSERT_TRUE(module->SQLDataSet1.active());
  EXPECT_EQ(module->SQLConnection1.params().value("Database"), folder.libraryDb().string());
}

TEST_F(ServerModuleTest, LibraryConnectionGivesUpWaitingWithTheParametersItHolds) {
  // Three 1 ms steps run out long before anything removes the flag.
  moduleSettings.busyWait = {std::chrono::milliseconds(1), 3};
  writeFile(folder.path() / "db" / "backup.$$$", "");
  auto module = newModule();
  module->ExecSQL("SELECT COUNT(*) FROM OPTIONS");
  EXPECT_FALSE(module->SQLDataSet1.active());
  // Having given up, the connection keeps Database=database.fdb rather than the library path.
  EXPECT_EQ(module->SQLConnection1.params().value("Database"), "database.fdb");
  // The wait's failure is not thrown by ExecSQL; it shows only at the fetch, as a DbError.
  EXPECT_THROW(module->fetchProvider("DataSetProvider1"), db::DbError);
}

TEST_F(ServerModuleTest, OtherConnectionsNeverWaitForTheBusyFlag) {
  // A wait would outlast the test's time limit.
  moduleSettings.busyWait = {std::chrono::milliseconds(1000), 100000};
  // The flag is present, yet each of the four other connections runs its statement and fetches one
  // row.
  writeFile(folder.path() / "db" / "backup.$$$", "");
  auto module = newModule();
  module->ExecSQLBlank("SELECT COUNT(*) FROM OPTIONS");
  module->ExecSQLUsers("SELECT COUNT(*) FROM USERS");
  module->ExecServlog("SELECT COUNT(*) FROM SESSIONS");
  module->ExecWeblog("SELECT COUNT(*) FROM RDB$DATABASE");
  // These providers belong, in the same order, to the four Exec methods above.
  for (const char* provider : {"BlankDataSetProvider", "DataSetProviderUsers", "DataSetProviderLog",
                               "DataSetProviderWeblog"}) {
    EXPECT_EQ(module->fetchProvider(provider).rows.size(), 1u) << provider;
  }
}

TEST_F(ServerModuleTest, WideMemosReachTheClientAsText) {
  // A library connection file that asks for UTF8 makes text blobs wide memos.
  const std::string ini = folder.dir() + "data/db/db.ini";
  writeFile(ini, readFile(ini) + "ServerCharSet=UTF8\r\n");
  execute(folder.libraryDb(),
          "INSERT INTO LIBRARY (IDNO, TITLE, SUMMARY, NOTES) VALUES (0, 'a', 'Größe café', '')");
  auto module = newModule();
  module->ExecSQL("SELECT TITLE, SUMMARY, NOTES FROM LIBRARY");
  const data::DataPacket packet = module->fetchProvider("DataSetProvider1");
  ASSERT_EQ(packet.rows.size(), 1u);
  EXPECT_EQ(packet.fields[1].type, data::FieldType::WideMemo);
  EXPECT_EQ(packet.rows[0][1], data::Value(std::string("Größe café")));
  EXPECT_EQ(packet.rows[0][2], data::Value(data::Bytes{""}));  // empty: unchanged
}

TEST_F(ServerModuleTest, OnlyExportedProvidersServeClients) {
  auto module = newModule();
  // The local dataset is filled in-process and holds the one count row.
  module->ExecSQLLocal("SELECT COUNT(*) FROM OPTIONS");
  EXPECT_EQ(module->ClientDataSetLocal.recordCount(), 1);
  // DataSetProviderLocal exists, but a client fetch of it throws just as one of a name that is not
  // there.
  EXPECT_THROW(module->fetchProvider("DataSetProviderLocal"), std::exception);
  EXPECT_THROW(module->fetchProvider("NoSuchProvider"), std::exception);
}

}  // namespace
}  // namespace ostrel::test
