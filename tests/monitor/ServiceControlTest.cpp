// TServiceManager over the scripted systemctl, the by-name start and stop,
// and RunAsAdmin starting scripts as root or through pkexec.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "monitor/ServiceRoutines.h"
#include "monitor/srvman.h"
#include "tests/monitor/MonitorFixture.h"

namespace ostrel::monitor {
namespace {

namespace fs = std::filesystem;
using test::FakeSystemd;
using test::TempDir;
using test::readFile;
using test::waitUntil;
using test::writeFile;

// Substring test used on the recorded systemctl calls and on script logs.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// unitStatusFromShow reads systemctl show output. A not-found unit or empty output is unknown with
// state 0. Inactive, failed or masked units read as stopped, and activating or deactivating give
// the pending states.
TEST(UnitStatusTest, ShowOutputGivesTheStateCode) {
  struct Case {
    std::string output;
    bool known;
    std::uint32_t state;
  };
  const std::vector<Case> cases = {
      {"LoadState=not-found\nActiveState=inactive\nSubState=dead\nStatusText=\n", false, 0},
      {"", false, 0},
      {"LoadState=loaded\nActiveState=inactive\nSubState=dead\nStatusText=\n", true, SERVICE_STOPPED},
      {"LoadState=loaded\nActiveState=failed\nSubState=failed\n", true, SERVICE_STOPPED},
      {"LoadState=loaded\nActiveState=activating\nSubState=start\n", true, SERVICE_START_PENDING},
      {"LoadState=loaded\nActiveState=deactivating\nSubState=stop-sigterm\n", true, SERVICE_STOP_PENDING},
      {"LoadState=loaded\nActiveState=active\nSubState=running\nStatusText=Running\n", true, SERVICE_RUNNING},
      {"LoadState=loaded\nActiveState=active\nSubState=running\nStatusText=Paused\n", true, SERVICE_PAUSED},
      {"LoadState=loaded\r\nActiveState=reloading\r\nStatusText=Paused later\r\n", true, SERVICE_RUNNING},
      {"LoadState=masked\nActiveState=inactive\n", true, SERVICE_STOPPED},
      {"LoadState=loaded\nActiveState=maintenance\n", true, 0},
  };
  for (const Case& c : cases) {
    const UnitStatus status = unitStatusFromShow(c.output);
    EXPECT_EQ(status.known, c.known) << c.output;
    EXPECT_EQ(status.state, c.state) << c.output;
  }
}

// Records the arguments of every call and answers "active".
class RecordingRunner : public service::SystemctlRunner {
 public:
  // Every call answers exit code 0 with a loaded, inactive unit, so the start below is not refused
  // as already running.
  service::ProcessResult run(const std::vector<std::string>& args) override {
    calls.push_back(args);
    return {0, "LoadState=loaded\nActiveState=inactive\n"};
  }
  std::vector<std::vector<std::string>> calls;
};

TEST(ServiceManagerTest, GoesThroughItsRunnerAndNamesTheRemoteManager) {
  RecordingRunner runner;
  // The control holds the runner and a root flag; connecting to a named machine must put "-H
  // db-host" before every systemctl call.
  TServiceManager manager(ServiceControl{&runner, true});
  ASSERT_TRUE(manager.Connect("db-host", nullptr, SC_MANAGER_ALL_ACCESS));
  ASSERT_TRUE(manager.OpenServiceConnectionWithFullAccess("LibServer"));
  EXPECT_TRUE(manager.StartService());
  // A start that passes arguments returns false.
  EXPECT_FALSE(manager.StartService(1, "argument")) << "systemd passes no arguments to a start";
  ASSERT_FALSE(runner.calls.empty());
  for (const auto& call : runner.calls) {
    ASSERT_GE(call.size(), 2u);
    EXPECT_EQ(call[0], "-H");
    EXPECT_EQ(call[1], "db-host");
  }
  // The last call is the non-blocking start of the unit, with ".service" appended to its name.
  EXPECT_EQ(runner.calls.back(), (std::vector<std::string>{"-H", "db-host", "start", "--no-block", "LibServer.service"}));
}

class ServiceControlTest : public ::testing::Test {
 protected:
  FakeSystemd systemd;
  // A null runner with root true is the default for every test here; tests that need a user
  // without root install their own ScopedServiceControl.
  ScopedServiceControl root{{nullptr, true}};
};

// Connecting works, but the unknown unit cannot be opened, its status reads 0, and the by-name
// start and stop fail without any start or stop reaching systemctl.
TEST_F(ServiceControlTest, AServiceThatIsNotInstalledCannotBeOpenedStartedOrStopped) {
  TServiceManager manager;
  ASSERT_TRUE(manager.Connect(nullptr, nullptr, SC_MANAGER_CONNECT));
  EXPECT_FALSE(manager.OpenServiceConnection("LibServer"));
  EXPECT_FALSE(manager.serviceOpen());
  EXPECT_EQ(manager.GetStatus(), 0u);

  EXPECT_FALSE(StartServiceByName("LibServer"));
  EXPECT_FALSE(StopServiceByName("LibServer"));
  EXPECT_FALSE(contains(systemd.calls(), "start")) << systemd.calls();
  EXPECT_FALSE(contains(systemd.calls(), "stop")) << systemd.calls();
}

TEST_F(ServiceControlTest, StartsStopsPausesAndContinuesAnInstalledService) {
  systemd.install("LibServer");
  {
    TServiceManager manager;
    ASSERT_TRUE(manager.Connect(nullptr, nullptr, SC_MANAGER_CONNECT));
    ASSERT_TRUE(manager.OpenServiceConnection("LibServer"));
    EXPECT_EQ(manager.GetStatus(), SERVICE_STOPPED);
    EXPECT_TRUE(manager.ServiceStopped());
    // A connection opened with OpenServiceConnection can read the status but not start the
    // service.
    EXPECT_FALSE(manager.StartService()) << "read access cannot start";
  }
  // By-name stop and start first check the current state: stopping a stopped unit and starting a
  // running one both return false.
  EXPECT_FALSE(StopServiceByName("LibServer")) << "stopping a stopped service is refused";
  EXPECT_TRUE(StartServiceByName("LibServer"));
  EXPECT_EQ(systemd.activeState("LibServer"), "active");
  EXPECT_TRUE(contains(systemd.calls(), "start --no-block LibServer.service\n")) << systemd.calls();

  systemd.clearCalls();
  EXPECT_FALSE(StartServiceByName("LibServer")) << "starting a running service is refused";
  EXPECT_FALSE(contains(systemd.calls(), "start ")) << systemd.calls();

  TServiceManager manager;
  ASSERT_TRUE(manager.Connect(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  ASSERT_TRUE(manager.OpenServiceConnectionWithFullAccess("LibServer"));
  EXPECT_TRUE(manager.ServiceRunning());
  // Pausing an already paused service returns false but still fills status with the current state;
  // continue returns to running, and an unknown control code 99 is refused.
  manager.PauseService();
  EXPECT_EQ(manager.GetStatus(), SERVICE_PAUSED);
  SERVICE_STATUS status;
  EXPECT_FALSE(manager.SendMsgToService(SERVICE_CONTROL_PAUSE, status)) << "already paused";
  EXPECT_EQ(status.dwCurrentState, SERVICE_PAUSED);
  EXPECT_TRUE(manager.SendMsgToService(SERVICE_CONTROL_CONTINUE, status));
  EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);
  EXPECT_FALSE(manager.SendMsgToService(99, status));

  // The stop is made by name, yet the separate manager sees it, because ServiceStopped reads the
  // current state.
  EXPECT_TRUE(StopServiceByName("LibServer"));
  EXPECT_EQ(systemd.activeState("LibServer"), "inactive");
  EXPECT_TRUE(manager.ServiceStopped());
}

TEST_F(ServiceControlTest, WithoutRootOnlyTheStatusCanBeRead) {
  systemd.install("LibServer");
  // Without root, an all-access connection and full-access opening both fail, while reading the
  // status and connecting with SC_MANAGER_CONNECT still work.
  ScopedServiceControl user({nullptr, false});
  TServiceManager manager;
  EXPECT_FALSE(manager.Connect(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  EXPECT_FALSE(manager.managerOpen());
  ASSERT_TRUE(manager.Connect(nullptr, nullptr, SC_MANAGER_CONNECT));
  EXPECT_FALSE(manager.OpenServiceConnectionWithFullAccess("LibServer"));
  ASSERT_TRUE(manager.OpenServiceConnection("LibServer"));
  EXPECT_EQ(manager.GetStatus(), SERVICE_STOPPED);
  EXPECT_FALSE(manager.StopService());

  systemd.clearCalls();
  EXPECT_FALSE(StartServiceByName("LibServer"));
  EXPECT_EQ(systemd.calls(), "") << "refused before systemctl is asked";
  EXPECT_EQ(systemd.activeState("LibServer"), "inactive");
}

TEST_F(ServiceControlTest, AServiceManagerThatDoesNotAnswerCannotBeOpened) {
  systemd.install("LibServer", "active");
  // setDown makes the fake manager stop answering, so Connect fails and nothing after it can open
  // or stop the service.
  systemd.setDown(true);
  TServiceManager manager;
  EXPECT_FALSE(manager.Connect(nullptr, nullptr, SC_MANAGER_CONNECT));
  EXPECT_FALSE(manager.OpenServiceConnection("LibServer")) << "no open service without a manager";
  EXPECT_FALSE(StopServiceByName("LibServer"));
}

class RunAsAdminTest : public ServiceControlTest {
 protected:
  // A script that reports its folder, its arguments and a line on stderr.
  fs::path writeReportingScript() {
    // The script's last step writes done.txt, which waitForLog waits for.
    const fs::path script = folder.path() / "job.sh";
    writeFile(script,
              "#!/bin/sh\n"
              "echo \"folder=$(pwd)\"\n"
              "echo \"count=$#\"\n"
              "for a in \"$@\"; do echo \"arg=$a\"; done\n"
              "echo 'to stderr' >&2\n"
              "echo done > done.txt\n");
    return script;
  }
  std::string waitForLog() {
    // EXPECT rather than ASSERT, so that the log is still read and shown when the wait times out.
    EXPECT_TRUE(waitUntil([&] { return fs::exists(folder.path() / "done.txt"); }));
    // The script's last line ran; its output is in the log by then.
    return readFile(folder.path() / "job.sh.log");
  }
  TempDir folder{"ostrel-run-as-admin"};
};

TEST_F(RunAsAdminTest, RootRunsTheScriptInItsFolderWithItsOutputInALog) {
  const fs::path script = writeReportingScript();
  writeFile(folder.path() / "job.sh.log", "output of an earlier run\n");
  ASSERT_TRUE(RunAsAdmin(script.string(), ""));
  const std::string log = waitForLog();
  // The path is canonicalised so that a temp folder reached through a link still matches what pwd
  // prints.
  EXPECT_TRUE(contains(log, "folder=" + fs::canonical(folder.path()).string() + "\n")) << log;
  // An earlier log's text is gone, so the log is written fresh on each run, and stderr goes to the
  // same log.
  EXPECT_TRUE(contains(log, "count=0\n")) << "empty parameters pass no argument: " << log;
  EXPECT_TRUE(contains(log, "to stderr\n")) << log;
  EXPECT_FALSE(contains(log, "earlier run")) << log;
  EXPECT_EQ(systemd.pkexecCalls(), "");
}

// The script's folder may be the service user's to write: a link put in
// the log's place is removed, not written through, and a file someone
// else made there is replaced, not reused.
TEST_F(RunAsAdminTest, TheLogIsANewFileNeverALinkOrAnotherOwnersFile) {
  TempDir elsewhere{"ostrel-run-as-admin-target"};
  const fs::path target = elsewhere.path() / "precious";
  writeFile(target, "precious\n");
  fs::create_symlink(target, folder.path() / "job.sh.log");
  ASSERT_TRUE(RunAsAdmin(writeReportingScript().string(), ""));
  EXPECT_TRUE(contains(waitForLog(), "to stderr\n"));
  EXPECT_EQ(readFile(target), "precious\n");
  EXPECT_FALSE(fs::is_symlink(folder.path() / "job.sh.log"));
  // Removing the marker makes the next waitForLog wait for the second run instead of seeing the
  // first run's file.
  fs::remove(folder.path() / "done.txt");

  // A hard link to the target in the log's place: the new log is another
  // file, the target keeps its text.
  fs::remove(folder.path() / "job.sh.log");
  fs::create_hard_link(target, folder.path() / "job.sh.log");
  ASSERT_TRUE(RunAsAdmin(writeReportingScript().string(), ""));
  EXPECT_TRUE(contains(waitForLog(), "to stderr\n"));
  EXPECT_EQ(readFile(target), "precious\n");
}

TEST_F(RunAsAdminTest, ParametersAreSplitLikeACommandLine) {
  // The quoted words stay one argument, so the script counts two.
  ASSERT_TRUE(RunAsAdmin(writeReportingScript().string(), "one \"two words\""));
  const std::string log = waitForLog();
  EXPECT_TRUE(contains(log, "count=2\narg=one\narg=two words\n")) << log;
}

TEST_F(RunAsAdminTest, WithoutRootTheScriptGoesThroughPkexec) {
  ScopedServiceControl user({nullptr, false});
  const fs::path script = writeReportingScript();
  ASSERT_TRUE(RunAsAdmin(script.string(), ""));
  waitForLog();
  // Without root, pkexec is called with /bin/sh and the script's path.
  EXPECT_EQ(systemd.pkexecCalls(), "/bin/sh " + script.string() + "\n");
}

TEST_F(RunAsAdminTest, AFileNameOfNothingStartsNothing) {
  // An empty file name returns false.
  EXPECT_FALSE(RunAsAdmin("", ""));
}

}  // namespace
}  // namespace ostrel::monitor
