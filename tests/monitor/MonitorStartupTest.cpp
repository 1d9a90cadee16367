// The monitor's start-up files: the folders it derives, the session log's
// connection file it rewrites, and the six service scripts, run for real
// against the scripted systemctl.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "monitor/MonitorFolders.h"
#include "monitor/ServiceScripts.h"
#include "platform/service/ProcessRunner.h"
#include "platform/db/FirebirdRoot.h"
#include "platform/service/ServiceAccount.h"
#include "platform/service/UnitFile.h"
#include "tests/monitor/MonitorFixture.h"

namespace ostrel::monitor {
namespace {

namespace fs = std::filesystem;
using test::MonitorTest;
using test::readFile;
using test::TempDir;
using test::writeFile;

// Each test points the monitor at a scratch folder and clears it afterwards; the FakeSystemd
// member sets OSTREL_UNIT_DIR, the unit folder the written scripts name.
class FoldersTest : public ::testing::Test {
 protected:
  // The path is given without a trailing slash, yet the cases expect AppDir() to equal app.dir(),
  // which they join with "db/" directly.
  FoldersTest() { setAppDir(app.path().string()); }  // without the trailing "/"
  ~FoldersTest() override { setAppDir(""); }
  TempDir app{"ostrel-monitor-folders"};
  test::FakeSystemd systemd;  // the unit folder the scripts name
};

TEST_F(FoldersTest, FoldersFollowTheDataDirFile) {
  const std::string a = app.dir();
  struct Case {
    const char* name;
    const char* dataDir;  // nullptr: no file
    std::string dbFiles;
    std::string dataDb;
  };
  const std::vector<Case> cases = {
      {"no file", nullptr, a + "db/", a + "data/db/"},
      {"one line without a slash", "/srv/fdb\r\n", "/srv/fdb/", a + "data/db/"},
      {"a host in line 1", "10.0.0.5:/srv/fdb/\n", "10.0.0.5:/srv/fdb/", a + "data/db/"},
      {"empty line 1, a data root", "\r\n/srv/data\r\n", a + "db/", "/srv/data/db/"},
      {"an empty line 2", "/srv/fdb/\r\n\r\n", "/srv/fdb/", "db/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case's file goes first, so "no file" really has none.
    fs::remove(app.path() / "datadir.txt");
    if (c.dataDir != nullptr) writeFile(app.path() / "datadir.txt", c.dataDir);
    SetupFolders();
    EXPECT_EQ(AppDir(), a);
    EXPECT_EQ(DbFilesDir(), c.dbFiles);
    EXPECT_EQ(DataDbDir(), c.dataDb);
    EXPECT_EQ(LogIniName(), "servlog.ini");
  }
}

// With no program folder, SetupFolders writes nothing into any folder.
TEST_F(FoldersTest, NoProgramFolderSettlesNothing) {
  setAppDir("");
  SetupFolders();
  EXPECT_EQ(AppDir(), "");
  EXPECT_TRUE(fs::is_empty(app.path()));
}

TEST_F(FoldersTest, TheSessionLogFileIsPointedAtTheDatabaseFolder) {
  writeFile(app.path() / "datadir.txt", "/srv/fdb\r\n");
  const fs::path ini = app.path() / "data/db/servlog.ini";
  // Not a section line first, no Database key, a UTF-8 mark and LF ends.
  writeFile(ini, "\xEF\xBB\xBFUser_Name=sysdba\nSQLDialect=3\n");
  SetupFolders();
  EXPECT_EQ(readFile(ini), "\xEF\xBB\xBF[servlog.fdb]\r\nSQLDialect=3\r\nDatabase=/srv/fdb/servlog.fdb\r\n");

  // With the libraries on a database host the log stays embedded in the
  // program folder, as the server keeps it.
  writeFile(app.path() / "datadir.txt", "10.0.0.5:/srv/fdb\r\n");
  // Here an existing section is renamed and its Database value replaced in place, while the other
  // keys such as Password stay.
  writeFile(ini, "[old.fdb]\r\nDatabase=/elsewhere/old.fdb\r\nPassword=x\r\n");
  SetupFolders();
  EXPECT_EQ(readFile(ini), "[servlog.fdb]\r\nDatabase=" + (app.path() / "db/servlog.fdb").string() +
                               "\r\nPassword=x\r\n");

  // A missing servlog.ini stays missing after start-up.
  fs::remove(ini);
  SetupFolders();
  EXPECT_FALSE(fs::exists(ini)) << "the monitor never creates it";
}

TEST_F(FoldersTest, TheSixScriptsAreWrittenAtEveryStart) {
  // The hand edit must be overwritten, not kept.
  writeFile(app.path() / "_inst_lib.sh", "edited by hand\n");
  SetupFolders();
  const std::string a = app.dir();
  const std::string units = systemd.unitDir().string() + "/";
  // The LibServer script runs the service account commands first; "|| exit 1" after writing the
  // unit stops the script before daemon-reload and enable when the write fails.
  EXPECT_EQ(readFile(app.path() / "_inst_lib.sh"),
            "#!/bin/sh\n"
            "# Installs the service LibServer and starts it.\n" +
            service::serviceAccountCommands(a, service::serviceUser(),
                                            db::sharedLockFolder(db::programFirebirdRoot(a)).string()) +
            "printf '%s' '" + service::unitText(a + "ostrel", service::serviceUser()) + "' > '" + units +
            "LibServer.service' || exit 1\n"
            "systemctl daemon-reload\n"
            "systemctl enable --now LibServer\n");
  EXPECT_EQ(readFile(app.path() / "_uninst_lib.sh"),
            "#!/bin/sh\n"
            "# Stops the service LibServer and removes it.\n"
            "systemctl disable --now LibServer\n"
            "rm -f '" + units + "LibServer.service'\n"
            "systemctl daemon-reload\n");
  // The Pellionsvc unit is spelled out inline and has no service account commands.
  EXPECT_EQ(readFile(app.path() / "_inst_pellion.sh"),
            "#!/bin/sh\n"
            "# Installs the service Pellionsvc and starts it.\n"
            "printf '%s' '[Unit]\nDescription=Pellionsvc\nAfter=network.target\n\n"
            "[Service]\nType=simple\nExecStart=" + a + "pellion_srv\nKillSignal=SIGTERM\n\n"
            "[Install]\nWantedBy=multi-user.target\n' > '" + units + "Pellionsvc.service' || exit 1\n"
            "systemctl daemon-reload\n"
            "systemctl enable --now Pellionsvc\n");
  // The remaining scripts are checked only for existence and a key line each.
  for (const char* name : {"_uninst_pellion.sh", "_inst_corvale.sh", "_uninst_corvale.sh"}) {
    ASSERT_TRUE(fs::exists(app.path() / name)) << name;
  }
  EXPECT_NE(readFile(app.path() / "_inst_corvale.sh").find("ExecStart=" + a + "corvale_srv\n"), std::string::npos);
  EXPECT_NE(readFile(app.path() / "_uninst_corvale.sh").find("systemctl disable --now Corvalesvc\n"),
            std::string::npos);
}

// Root runs the scripts: a program folder where others may rename or
// remove root's files (group-writable without the sticky bit) gets none.
TEST_F(FoldersTest, NoScriptGoesWhereOthersCouldSwapIt) {
  // Group write without the sticky bit must throw before any script is written; with the sticky
  // bit added the same folder is accepted.
  fs::permissions(app.path(), std::filesystem::perms::group_write, std::filesystem::perm_options::add);
  EXPECT_THROW(SetupFolders(), std::runtime_error);
  EXPECT_FALSE(fs::exists(app.path() / "_inst_lib.sh"));
  fs::permissions(app.path(), std::filesystem::perms::sticky_bit, std::filesystem::perm_options::add);
  SetupFolders();
  const fs::file_status script = fs::symlink_status(app.path() / "_inst_lib.sh");
  EXPECT_TRUE(fs::is_regular_file(script));
  // The mask keeps only permission bits, so the comparison is with 0755 alone.
  EXPECT_EQ(script.permissions() & fs::perms::mask, static_cast<fs::perms>(0755));
}

TEST_F(FoldersTest, AScriptPutInPlaceAsALinkIsReplacedNotWrittenThrough) {
  const fs::path target = app.path() / "db" / "elsewhere.txt";
  writeFile(target, "kept\n");
  // The link points at a file inside the program folder, which must keep its content while the
  // link itself is replaced by a regular script.
  fs::create_symlink(target, app.path() / "_inst_lib.sh");
  SetupFolders();
  EXPECT_EQ(readFile(target), "kept\n");
  EXPECT_FALSE(fs::is_symlink(app.path() / "_inst_lib.sh"));
  EXPECT_NE(readFile(app.path() / "_inst_lib.sh").find("systemctl enable --now LibServer"), std::string::npos);
}

TEST_F(FoldersTest, AScriptThatCannotBeWrittenEndsTheStartUpThere) {
  // A folder in the script's place: nothing can be renamed over it.
  fs::create_directories(app.path() / "_inst_pellion.sh");
  writeFile(app.path() / "_inst_pellion.sh" / "kept", "kept\n");
  EXPECT_THROW(SetupFolders(), std::runtime_error);
  EXPECT_EQ(DataDbDir(), app.dir() + "data/db/") << "the folders are set before the scripts";
  EXPECT_TRUE(fs::exists(app.path() / "_inst_lib.sh"));
  EXPECT_TRUE(fs::exists(app.path() / "_uninst_lib.sh"));
  EXPECT_EQ(readFile(app.path() / "_inst_pellion.sh" / "kept"), "kept\n");
  EXPECT_FALSE(fs::exists(app.path() / "_uninst_pellion.sh"));
  EXPECT_FALSE(fs::exists(app.path() / "_inst_corvale.sh"));
}

// Each service's scripts, run by /bin/sh against the scripted systemctl,
// from a program folder whose path needs quoting.
TEST(ServiceScriptsTest, InstallAndUninstallEachServiceForReal) {
  test::FakeSystemd systemd;
  TempDir parent{"ostrel-monitor-scripts"};
  // A space and a '$' make the path need quoting both in the shell scripts and in the unit's
  // ExecStart.
  const fs::path app = parent.path() / "a $folder";
  fs::create_directories(app);
  setAppDir(app.string() + "/");
  SetupFolders();
  // The scripts are run by absolute path, so the program folder setting is cleared right after
  // writing them.
  setAppDir("");

  // For each service: install, reinstall after a stop, uninstall, checking the unit file and the
  // loaded, enabled and active markers each time.
  for (const ServiceEntry& entry : kServiceEntries) {
    SCOPED_TRACE(entry.serviceName);
    const std::string name = entry.serviceName;
    service::ProcessResult result = service::runProcess({"/bin/sh", (app / entry.installScript).string()});
    ASSERT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(readFile(systemd.unitFile(name)), unitFileText(entry, app.string() + "/"));
    EXPECT_TRUE(systemd.loaded(name));
    EXPECT_TRUE(systemd.enabled(name));
    EXPECT_EQ(systemd.activeState(name), "active");

    // Installing again rewrites the unit and starts the stopped service.
    systemd.setActive(name, "inactive");
    result = service::runProcess({"/bin/sh", (app / entry.installScript).string()});
    ASSERT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(systemd.activeState(name), "active");

    result = service::runProcess({"/bin/sh", (app / entry.uninstallScript).string()});
    ASSERT_EQ(result.exitCode, 0) << result.output;
    EXPECT_FALSE(fs::exists(systemd.unitFile(name)));
    EXPECT_FALSE(systemd.loaded(name));
    EXPECT_FALSE(systemd.enabled(name));
    EXPECT_EQ(systemd.activeState(name), "inactive");
  }
  // systemd reads the path as one word, its '$' as written (the program
  // is never a variable).
  const std::string quoted = "ExecStart=\"" + parent.path().string() + "/a $folder/";
  EXPECT_NE(unitFileText(kServerService, app.string() + "/").find(quoted + "ostrel\"\n"), std::string::npos);
  EXPECT_NE(unitFileText(kPellionService, app.string() + "/").find(quoted + "pellion_srv\"\n"), std::string::npos);
}

// A folder whose path systemd cannot run a program from: each install
// script says why and installs nothing.
TEST(ServiceScriptsTest, AFolderSystemdCannotRunFromInstallsNothing) {
  test::FakeSystemd systemd;
  TempDir parent{"ostrel-monitor-scripts"};
  // A single quote in the path makes installProblem mention quoting, and each install script exits
  // 1 without writing a unit.
  const fs::path app = parent.path() / "it's";
  fs::create_directories(app);
  setAppDir(app.string() + "/");
  SetupFolders();
  setAppDir("");

  for (const ServiceEntry& entry : kServiceEntries) {
    SCOPED_TRACE(entry.serviceName);
    EXPECT_NE(installProblem(entry, app.string() + "/").find("quote"), std::string::npos);
    const service::ProcessResult result = service::runProcess({"/bin/sh", (app / entry.installScript).string()});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.output.find(std::string("cannot install the service ") + entry.serviceName), std::string::npos)
        << result.output;
    EXPECT_FALSE(fs::exists(systemd.unitFile(entry.serviceName)));
  }
  // Start-up leaves the folder's sticky bit off; it is only required, not added.
  EXPECT_EQ(fs::status(app).permissions() & fs::perms::sticky_bit, fs::perms::none);
}

TEST(ShellQuoteTest, AnyTextIsOneLiteralWord) {
  // printf '%s' prints its argument as given, so output equals input only when shellQuote turned
  // the text, including empty, quotes, expansions, backslash and newline, into one literal word.
  for (const std::string text : {"plain", "", "it's", "a b", "$HOME `x` \"q\" \\", "line\nbreak"}) {
    const service::ProcessResult result = service::runProcess({"/bin/sh", "-c", "printf '%s' " + shellQuote(text)});
    EXPECT_EQ(result.output, text);
  }
}

}  // namespace
}  // namespace ostrel::monitor
