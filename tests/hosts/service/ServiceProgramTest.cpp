// The service program `ostrel` run as a child process, as systemd runs it:
// a program folder of its own, a free port, and a stand-in for systemd's
// notify socket through which the test follows the service's state.

#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/rpc/Client.h"
#include "platform/rpc/RpcError.h"
#include "platform/service/ProcessRunner.h"
#include "tests/hosts/HostTestSupport.h"
#include "tests/support/ProgramFolder.h"
#include "tests/support/TempDir.h"

namespace ostrel::test {
namespace {

namespace fs = std::filesystem;

const fs::path kOstrel = OSTREL_PROGRAM;
constexpr const char* kTransportKey = "Test-Key-0123456";

std::string echo(std::uint16_t port, const ProgramFolder& folder, const std::string& text) {
  rpc::ClientOptions options;
  options.port = port;
  options.user = "L" + folder.logins().adminId;
  options.password = folder.logins().adminPass;
  options.filterSettings.pc1Key = kTransportKey;
  rpc::Client client;
  client.connect(options);
  std::string answer = client.call("EchoString", {rpc::Arg::text(text)}).result.asText();
  client.close();
  return answer;
}

class ServiceProgramTest : public ::testing::Test {
 protected:
  ProgramFolder folder_;
  TempDir scratch_{"ostrel-service"};
  std::uint16_t port_ = freePort();
  ScopedEnv key_{"OSTREL_PC1_KEY", kTransportKey};
};

TEST_F(ServiceProgramTest, ServesPausesContinuesAndStopsUnderTheServiceManager) {
  writeServerOptions(folder_.path(), std::to_string(port_));
  NotifySocket notify(scratch_.path() / "notify");
  ASSERT_TRUE(notify.bound());
  ScopedEnv notifySocket("NOTIFY_SOCKET", (scratch_.path() / "notify").string());

  // Run from the program folder without arguments, as the unit does.
  const fs::path program = placeProgram(kOstrel, folder_.path());
  ChildProcess service({program.string()}, scratch_.path());

  ASSERT_EQ(notify.receive(), "READY=1") << service.errors();
  ASSERT_EQ(notify.receive(), "STATUS=Running") << service.errors();
  EXPECT_EQ(echo(port_, folder_, "hello"), "hello");
  EXPECT_NE(service.output().find("listening on port " + std::to_string(port_)), std::string::npos)
      << service.output();

  ASSERT_TRUE(service.signal(SIGUSR1));
  ASSERT_EQ(notify.receive(), "STATUS=Paused") << service.errors();
  EXPECT_FALSE(canConnect(port_)) << "a paused service must not accept connections";

  ASSERT_TRUE(service.signal(SIGUSR2));
  ASSERT_EQ(notify.receive(), "STATUS=Running") << service.errors();
  EXPECT_EQ(echo(port_, folder_, "again"), "again");

  ASSERT_TRUE(service.signal(SIGTERM));
  EXPECT_EQ(notify.receive(), "STOPPING=1");
  EXPECT_EQ(service.wait(), 0) << service.errors();
  EXPECT_FALSE(canConnect(port_));
}

// What installing hands the service user is all the service needs: it
// starts, logs a client in and ends as that user, not root.
TEST_F(ServiceProgramTest, AfterInstallTheServiceServesAsItsOwnUser) {
  const passwd* nobody = ::getpwnam("nobody");
  if (::geteuid() != 0 || nobody == nullptr || !fs::exists("/usr/bin/setpriv"))
    GTEST_SKIP() << "needs root, the user nobody and setpriv to change users";
  writeServerOptions(folder_.path(), std::to_string(port_));
  const fs::path program = placeProgram(kOstrel, folder_.path());
  {
    TempDir units("ostrel-units");
    TempDir bin("ostrel-bin");
    writeScript(bin.path() / "systemctl", "exit 0\n");
    ScopedEnv unitDir("OSTREL_UNIT_DIR", units.path().string());
    ScopedEnv user("OSTREL_SERVICE_USER", "nobody");
    ScopedEnv path("PATH", bin.path().string() + ":" + std::string(getenv("PATH") ? getenv("PATH") : ""));
    const service::ProcessResult result = service::runProcess({program.string(), "INSTALL", "SILENT"});
    ASSERT_EQ(result.exitCode, 0) << result.output;
  }
  ScopedEnv noManager("NOTIFY_SOCKET", "");
  // The program folder's own Firebird root, as under the unit.
  ScopedEnv firebirdRoot("FIREBIRD", "");
  ScopedEnv firebirdLock("FIREBIRD_LOCK", "");
  ChildProcess service({"/usr/bin/setpriv", "--reuid=nobody", "--regid=" + std::to_string(nobody->pw_gid), "--init-groups",
                        program.string()},
                       scratch_.path());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  const std::string listening = "listening on port " + std::to_string(port_);
  while (service.output().find(listening) == std::string::npos && service.running() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_NE(service.output().find(listening), std::string::npos) << service.output() << service.errors();
  EXPECT_EQ(echo(port_, folder_, "as nobody"), "as nobody");

  ASSERT_TRUE(service.signal(SIGTERM));
  EXPECT_EQ(service.wait(), 0) << service.errors();
  EXPECT_EQ(service.errors().find("ermission denied"), std::string::npos) << service.errors();
}

TEST_F(ServiceProgramTest, RunsInTheForegroundUntilCtrlC) {
  writeServerOptions(folder_.path(), std::to_string(port_));
  ScopedEnv noManager("NOTIFY_SOCKET", "");
  ChildProcess service({kOstrel.string(), "--app-dir", folder_.path().string()}, scratch_.path());

  // Without systemd there is no notification: wait until it prints where
  // it listens (a generous guard instead of hanging on a failed start).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  const std::string listening = "listening on port " + std::to_string(port_);
  while (service.output().find(listening) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_NE(service.output().find(listening), std::string::npos) << service.output() << service.errors();
  EXPECT_EQ(echo(port_, folder_, "foreground"), "foreground");

  ASSERT_TRUE(service.signal(SIGINT));
  EXPECT_EQ(service.wait(), 0) << service.errors();
}

TEST_F(ServiceProgramTest, PortThatCannotBeOpenedEndsTheServiceWithAnError) {
  writeServerOptions(folder_.path(), std::to_string(port_));
  PortBlocker blocker(port_);
  ASSERT_TRUE(blocker.blocking());
  NotifySocket notify(scratch_.path() / "notify");
  ScopedEnv notifySocket("NOTIFY_SOCKET", (scratch_.path() / "notify").string());

  ChildProcess service({kOstrel.string(), "--app-dir", folder_.path().string()}, scratch_.path());
  EXPECT_EQ(service.wait(), 1);
  EXPECT_NE(service.errors().find("could not be started"), std::string::npos) << service.errors();
  // systemd hears of the failure, never of readiness.
  const std::string message = notify.receive(5);
  EXPECT_EQ(message.rfind("STATUS=Failed", 0), 0u) << message;
}

TEST_F(ServiceProgramTest, AFailedStartUpEndsTheServiceWithItsError) {
  writeServerOptions(folder_.path(), "abc");
  NotifySocket notify(scratch_.path() / "notify");
  ScopedEnv notifySocket("NOTIFY_SOCKET", (scratch_.path() / "notify").string());

  ChildProcess service({kOstrel.string(), "--app-dir", folder_.path().string()}, scratch_.path());
  EXPECT_EQ(service.wait(), 1);
  EXPECT_NE(service.errors().find("\"Port\""), std::string::npos) << service.errors();
  const std::string message = notify.receive(5);
  EXPECT_EQ(message.rfind("STATUS=Failed", 0), 0u) << message;
}

// `ostrel INSTALL` run from a copy of the program in a program folder of
// its own, as the current user standing in for the service user.
class InstallTest : public ::testing::Test {
 protected:
  InstallTest() {
    writeScript(bin_.path() / "systemctl",
                "echo \"$*\" >> '" + (bin_.path() / "calls").string() + "'\nexit ${FAKE_SYSTEMCTL_EXIT:-0}\n");
    fs::create_directories(app_);
    fs::copy_file(kOstrel, program_);
  }
  std::string calls() const {
    return fs::exists(bin_.path() / "calls") ? readFile(bin_.path() / "calls") : std::string();
  }
  static std::string currentUser() {
    const passwd* entry = ::getpwuid(::geteuid());
    return entry != nullptr ? entry->pw_name : "";
  }

  TempDir units_{"ostrel-units"};
  TempDir bin_{"ostrel-bin"};
  TempDir parent_{"ostrel-install"};
  fs::path app_ = parent_.path() / "prog";
  fs::path program_ = app_ / "ostrel";
  ScopedEnv unitDir_{"OSTREL_UNIT_DIR", units_.path().string()};
  ScopedEnv user_{"OSTREL_SERVICE_USER", currentUser()};
  ScopedEnv path_{"PATH", bin_.path().string() + ":" + std::string(getenv("PATH") ? getenv("PATH") : "")};
  fs::path unit_ = units_.path() / "LibServer.service";
};

TEST_F(InstallTest, InstallWritesTheUnitForThisProgramAndUninstallRemovesIt) {
  service::ProcessResult result = service::runProcess({program_.string(), "INSTALL"});
  EXPECT_EQ(result.exitCode, 0) << result.output;
  EXPECT_NE(result.output.find("installed successfully"), std::string::npos) << result.output;
  ASSERT_TRUE(fs::exists(unit_));
  const std::string unit = readFile(unit_);
  EXPECT_NE(unit.find("\nExecStart=" + program_.string() + "\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("\nUser=" + currentUser() + "\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("Description=Vantry Library Server\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("Type=notify\n"), std::string::npos) << unit;
  EXPECT_EQ(calls(), "daemon-reload\n");

  result = service::runProcess({program_.string(), "UNINSTALL", "SILENT"});
  EXPECT_EQ(result.exitCode, 0) << result.output;
  EXPECT_EQ(result.output, "");
  EXPECT_FALSE(fs::exists(unit_));
  EXPECT_EQ(calls(), "daemon-reload\ndaemon-reload\n");
}

TEST_F(InstallTest, TheServiceUserGetsWhatTheServiceWritesAndNothingElse) {
  for (const char* folder : {"db", "data/db", "backup", "acme/db", "firebird/lock", "udf"}) {
    fs::create_directories(app_ / folder);
  }
  writeFile(app_ / "db/servlog.fdb", "log");
  writeFile(app_ / "firebird/firebird.conf", "conf");
  writeFile(app_ / "secrets.conf", "SysdbaPassword=x\n");
  fs::permissions(app_ / "secrets.conf", fs::perms::owner_read | fs::perms::owner_write);
  fs::permissions(app_ / "firebird/firebird.conf", fs::perms::owner_read | fs::perms::owner_write);

  service::ProcessResult result = service::runProcess({program_.string(), "INSTALL", "SILENT"});
  ASSERT_EQ(result.exitCode, 0) << result.output;

  const auto mode = [&](const char* name) { return fs::status(app_ / name).permissions(); };
  const auto has = [](fs::perms all, fs::perms some) { return (all & some) == some; };
  // The folder: the service adds to it but cannot replace what others own.
  EXPECT_TRUE(has(mode("."), fs::perms::group_write | fs::perms::sticky_bit));
  // What the service writes: group-writable, folders keep the group.
  for (const char* name : {"db", "data/db", "backup", "acme", "acme/db", "firebird/lock"}) {
    EXPECT_TRUE(has(mode(name), fs::perms::group_all | fs::perms::set_gid)) << name;
  }
  EXPECT_TRUE(has(mode("db/servlog.fdb"), fs::perms::group_read | fs::perms::group_write));
  EXPECT_TRUE(fs::exists(app_ / "firebird/firebird.log"));
  // Secrets stay its owner's alone; the engine's configuration and the
  // function module are not the service's to change.
  EXPECT_EQ(mode("secrets.conf"), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(mode("firebird/firebird.conf"), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(has(mode("udf"), fs::perms::set_gid));
}

TEST_F(InstallTest, AFolderSharedWithTheFirebirdServerKeepsItsGroup) {
  const group* firebird = ::getgrnam("firebird");
  if (firebird == nullptr || ::geteuid() != 0) GTEST_SKIP() << "needs the group firebird and root to hand it a folder";
  fs::create_directories(app_ / "db");
  ASSERT_EQ(::chown((app_ / "db").c_str(), static_cast<uid_t>(-1), firebird->gr_gid), 0);
  const service::ProcessResult result = service::runProcess({program_.string(), "INSTALL", "SILENT"});
  ASSERT_EQ(result.exitCode, 0) << result.output;
  struct stat st {};
  ASSERT_EQ(::stat((app_ / "db").c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, firebird->gr_gid);
  EXPECT_EQ(st.st_uid, ::geteuid());
}

TEST_F(InstallTest, AMissingServiceUserIsCreatedFirst) {
  writeScript(bin_.path() / "useradd",
              "echo \"$*\" > '" + (bin_.path() / "useradd.args").string() +
                  "'\necho 'useradd: cannot lock /etc/passwd' >&2\nexit 1\n");
  ScopedEnv user("OSTREL_SERVICE_USER", "ostrel-no-such-user");
  const service::ProcessResult result = service::runProcess({program_.string(), "INSTALL", "SILENT"});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_NE(result.output.find("cannot lock /etc/passwd"), std::string::npos) << result.output;
  const std::string groups = ::getgrnam("firebird") != nullptr ? "--groups firebird " : "";
  EXPECT_EQ(readFile(bin_.path() / "useradd.args"),
            "--system --user-group " + groups +
                "--no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin ostrel-no-such-user\n");
  EXPECT_FALSE(fs::exists(unit_)) << "a unit for a user that does not exist would never start";
  EXPECT_EQ(calls(), "");
}

// What cannot work is refused with its reason before the user is made, a
// folder's owner or mode changed or a unit written.
TEST_F(InstallTest, WhatCannotWorkIsRefusedBeforeAnythingChanges) {
  struct Case {
    std::string folder;     // the program's folder, under parent_
    std::string unitDir;    // $OSTREL_UNIT_DIR; empty: unset
    std::string expected;   // in the output
  };
  const std::string missingUnits = (units_.path() / "missing").string();
  std::vector<Case> cases = {
      {"it's", units_.path().string(), "systemd cannot run a program whose path holds a quote"},
      {"a:b", units_.path().string(), "holds a ':', which systemd (BindPaths=) and Firebird read as a separator"},
      {"prog", missingUnits, "the unit folder " + missingUnits + "/ cannot be used: No such file or directory"},
  };
  if (sd_booted() <= 0) cases.push_back({"prog", "", "systemd is not this system's service manager (PID 1)"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder + " " + c.unitDir);
    const fs::path folder = parent_.path() / c.folder;
    fs::create_directories(folder);
    if (!fs::exists(folder / "ostrel")) fs::copy_file(kOstrel, folder / "ostrel");
    ScopedEnv unitDir("OSTREL_UNIT_DIR", c.unitDir);
    ScopedEnv user("OSTREL_SERVICE_USER", "ostrel-refused-no-such-user");
    const service::ProcessResult result = service::runProcess({(folder / "ostrel").string(), "INSTALL", "SILENT"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.output.find("cannot install the service LibServer: " ), std::string::npos) << result.output;
    EXPECT_NE(result.output.find(c.expected), std::string::npos) << result.output;
    EXPECT_FALSE(fs::exists(unit_));
    EXPECT_EQ(calls(), "");
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::sticky_bit, fs::perms::none);
    EXPECT_EQ(::getpwnam("ostrel-refused-no-such-user"), nullptr);
  }
}

TEST_F(InstallTest, SilentInstallPrintsNothing) {
  service::ProcessResult result = service::runProcess({program_.string(), "/install", "/silent"});
  EXPECT_EQ(result.exitCode, 0) << result.output;
  EXPECT_EQ(result.output, "");
  EXPECT_TRUE(fs::exists(unit_));
}

TEST_F(InstallTest, FailuresAreReportedEvenWhenSilent) {
  service::ProcessResult result = service::runProcess({program_.string(), "UNINSTALL", "SILENT"});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_NE(result.output.find("not installed"), std::string::npos) << result.output;
  EXPECT_EQ(calls(), "");

  ScopedEnv failing("FAKE_SYSTEMCTL_EXIT", "1");
  result = service::runProcess({program_.string(), "INSTALL", "SILENT"});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_NE(result.output.find("daemon-reload failed"), std::string::npos) << result.output;
}

TEST_F(InstallTest, WrongArgumentsAreRefused) {
  service::ProcessResult result = service::runProcess({kOstrel.string(), "START"});
  EXPECT_EQ(result.exitCode, 2);
  EXPECT_NE(result.output.find("unknown argument: START"), std::string::npos) << result.output;
  EXPECT_FALSE(fs::exists(unit_));
}

}  // namespace
}  // namespace ostrel::test
