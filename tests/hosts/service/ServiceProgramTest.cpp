// The service program `ostrel` run as a child process, as systemd runs it:
// a program folder of its own, a free port, and a stand-in for systemd's
// notify socket through which the test follows the service's state.

#include <gtest/gtest.h>
#include <signal.h>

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

class InstallTest : public ::testing::Test {
 protected:
  InstallTest() {
    writeScript(bin_.path() / "systemctl",
                "echo \"$*\" >> '" + (bin_.path() / "calls").string() + "'\nexit ${FAKE_SYSTEMCTL_EXIT:-0}\n");
  }
  std::string calls() const {
    return fs::exists(bin_.path() / "calls") ? readFile(bin_.path() / "calls") : std::string();
  }

  TempDir units_{"ostrel-units"};
  TempDir bin_{"ostrel-bin"};
  ScopedEnv unitDir_{"OSTREL_UNIT_DIR", units_.path().string()};
  ScopedEnv path_{"PATH", bin_.path().string() + ":" + std::string(getenv("PATH") ? getenv("PATH") : "")};
  fs::path unit_ = units_.path() / "LibServer.service";
};

TEST_F(InstallTest, InstallWritesTheUnitForThisProgramAndUninstallRemovesIt) {
  service::ProcessResult result = service::runProcess({kOstrel.string(), "INSTALL"});
  EXPECT_EQ(result.exitCode, 0) << result.output;
  EXPECT_NE(result.output.find("installed successfully"), std::string::npos) << result.output;
  ASSERT_TRUE(fs::exists(unit_));
  const std::string unit = readFile(unit_);
  EXPECT_NE(unit.find("\nExecStart=" + fs::canonical(kOstrel).string() + "\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("Description=Vantry Library Server\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("Type=notify\n"), std::string::npos) << unit;
  EXPECT_EQ(calls(), "daemon-reload\n");

  result = service::runProcess({kOstrel.string(), "UNINSTALL", "SILENT"});
  EXPECT_EQ(result.exitCode, 0) << result.output;
  EXPECT_EQ(result.output, "");
  EXPECT_FALSE(fs::exists(unit_));
  EXPECT_EQ(calls(), "daemon-reload\ndaemon-reload\n");
}

TEST_F(InstallTest, SilentInstallPrintsNothing) {
  service::ProcessResult result = service::runProcess({kOstrel.string(), "/install", "/silent"});
  EXPECT_EQ(result.exitCode, 0) << result.output;
  EXPECT_EQ(result.output, "");
  EXPECT_TRUE(fs::exists(unit_));
}

TEST_F(InstallTest, FailuresAreReportedEvenWhenSilent) {
  service::ProcessResult result = service::runProcess({kOstrel.string(), "UNINSTALL", "SILENT"});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_NE(result.output.find("not installed"), std::string::npos) << result.output;
  EXPECT_EQ(calls(), "");

  ScopedEnv failing("FAKE_SYSTEMCTL_EXIT", "1");
  result = service::runProcess({kOstrel.string(), "INSTALL", "SILENT"});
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
