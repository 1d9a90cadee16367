#include "platform/service/UnitFile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/TempDir.h"

namespace ostrel::service {
namespace {

using test::readFile;
using test::TempDir;

// Stands in for systemctl: records every call and answers with a set
// result, checking at each call what the unit folder holds at that moment.
class ScriptedRunner : public SystemctlRunner {
 public:
  explicit ScriptedRunner(std::filesystem::path unit) : unit_(std::move(unit)) {}
  ProcessResult run(const std::vector<std::string>& args) override {
    calls.push_back(args);
    unitExistedAtCall.push_back(std::filesystem::exists(unit_));
    return answer;
  }
  std::vector<std::vector<std::string>> calls;
  std::vector<bool> unitExistedAtCall;
  ProcessResult answer{0, ""};

 private:
  std::filesystem::path unit_;
};

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::string line;
  for (char c : text) {
    if (c == '\n') {
      result.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  if (!line.empty()) result.push_back(line);
  return result;
}

TEST(UnitText, RunsTheProgramAsNotifyServiceOfItsOwnUserWithTheLeastRights) {
  const std::vector<std::string> expected{
      "[Unit]",
      "Description=Vantry Library Server",
      "After=network.target",
      "",
      "[Service]",
      "Type=notify",
      "ExecStart=/opt/vantry/ostrel",
      "User=ostrel",
      "KillSignal=SIGTERM",
      "Restart=on-failure",
      "LimitNOFILE=65536",
      "UMask=0007",
      "AmbientCapabilities=CAP_NET_BIND_SERVICE",
      "CapabilityBoundingSet=CAP_NET_BIND_SERVICE",
      "NoNewPrivileges=yes",
      "ProtectSystem=strict",
      "ProtectHome=yes",
      "ReadWritePaths=/opt/vantry",
      "PrivateTmp=yes",
      "DevicePolicy=closed",
      "PrivateMounts=yes",
      "ProtectKernelTunables=yes",
      "ProtectKernelModules=yes",
      "ProtectKernelLogs=yes",
      "ProtectControlGroups=yes",
      "ProtectClock=yes",
      "ProtectHostname=yes",
      "ProtectProc=invisible",
      "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX",
      "RestrictNamespaces=yes",
      "RestrictRealtime=yes",
      "LockPersonality=yes",
      "SystemCallArchitectures=native",
      "SystemCallFilter=@system-service",
      "",
      "[Install]",
      "WantedBy=multi-user.target",
  };
  EXPECT_EQ(lines(unitText("/opt/vantry/ostrel", "ostrel")), expected);
}

// The lines of `unit` that start with `key`.
std::vector<std::string> settings(const std::string& unit, const std::string& key) {
  std::vector<std::string> found;
  for (const std::string& line : lines(unit))
    if (line.rfind(key, 0) == 0) found.push_back(line);
  return found;
}

TEST(UnitText, PathsAreWrittenAsSystemdReadsThem) {
  struct Case {
    std::string path;
    std::string execStart;
    std::string folder;
  };
  const std::vector<Case> cases{
      {"/opt/vantry/ostrel", "ExecStart=/opt/vantry/ostrel", "ReadWritePaths=/opt/vantry"},
      {"/opt/my library/ostrel", "ExecStart=\"/opt/my library/ostrel\"", "ReadWritePaths=\"/opt/my library\""},
      {"/opt/100%/ostrel", "ExecStart=/opt/100%%/ostrel", "ReadWritePaths=/opt/100%%"},
      // The program is never a variable and path settings expand none.
      {"/opt/$HOME/ostrel", "ExecStart=/opt/$HOME/ostrel", "ReadWritePaths=/opt/$HOME"},
      {"/opt/lib /ostrel", "ExecStart=\"/opt/lib /ostrel\"", "ReadWritePaths=\"/opt/lib \""},
      // Hidden by the sandbox, so bound in again.
      {"/home/ann/vantry/ostrel", "ExecStart=/home/ann/vantry/ostrel", "BindPaths=/home/ann/vantry"},
      {"/tmp/vantry/ostrel", "ExecStart=/tmp/vantry/ostrel", "BindPaths=/tmp/vantry"},
  };
  for (const Case& c : cases) {
    const std::string unit = unitText(c.path, "ostrel");
    EXPECT_EQ(settings(unit, "ExecStart="), std::vector<std::string>{c.execStart}) << c.path;
    const std::vector<std::string> folder = c.folder.rfind("Bind", 0) == 0 ? settings(unit, "BindPaths=")
                                                                            : settings(unit, "ReadWritePaths=");
    EXPECT_EQ(folder, std::vector<std::string>{c.folder}) << c.path;
    EXPECT_EQ(settings(unit, "ReadWritePaths=").size() + settings(unit, "BindPaths=").size(), 1u) << c.path;
  }
  EXPECT_EQ(settings(unitText("/home/ann/vantry/ostrel", "ostrel"), "ProtectHome="),
            std::vector<std::string>{"ProtectHome=tmpfs"});
}

TEST(UnitFolder, EnvironmentOverridesTheSystemFolder) {
  const char* saved = std::getenv(kUnitFolderVariable);
  std::string savedValue = saved ? saved : "";

  unsetenv(kUnitFolderVariable);
  EXPECT_EQ(unitFolder(), "/etc/systemd/system/");
  setenv(kUnitFolderVariable, "", 1);
  EXPECT_EQ(unitFolder(), "/etc/systemd/system/");
  setenv(kUnitFolderVariable, "/tmp/units", 1);
  EXPECT_EQ(unitFolder(), "/tmp/units/");
  setenv(kUnitFolderVariable, "/tmp/units/", 1);
  EXPECT_EQ(unitFolder(), "/tmp/units/");

  if (saved) {
    setenv(kUnitFolderVariable, savedValue.c_str(), 1);
  } else {
    unsetenv(kUnitFolderVariable);
  }
}

class UnitInstallTest : public ::testing::Test {
 protected:
  TempDir folder_{"ostrel-units"};
  std::filesystem::path unit_ = folder_.path() / "LibServer.service";
  ScriptedRunner runner_{unit_};
};

TEST_F(UnitInstallTest, InstallWritesTheUnitThenReloads) {
  EXPECT_EQ(install(folder_.dir(), "/srv/vantry/ostrel", "ostrel", runner_), "");
  ASSERT_TRUE(std::filesystem::exists(unit_));
  EXPECT_EQ(readFile(unit_), unitText("/srv/vantry/ostrel", "ostrel"));
  ASSERT_EQ(runner_.calls.size(), 1u);
  EXPECT_EQ(runner_.calls[0], std::vector<std::string>{"daemon-reload"});
  EXPECT_TRUE(runner_.unitExistedAtCall[0]) << "systemd must reload after the unit is written";
  // Nothing else is left in the folder (no temporary file).
  int entries = 0;
  for (auto it = std::filesystem::directory_iterator(folder_.path()); it != std::filesystem::directory_iterator();
       ++it)
    ++entries;
  EXPECT_EQ(entries, 1);
  auto perms = std::filesystem::status(unit_).permissions();
  EXPECT_EQ(perms & std::filesystem::perms::others_read, std::filesystem::perms::others_read);
  EXPECT_EQ(perms & std::filesystem::perms::others_write, std::filesystem::perms::none);
}

TEST_F(UnitInstallTest, InstallAgainReplacesTheUnitWhole) {
  test::writeFile(unit_, std::string(5000, 'x'));
  EXPECT_EQ(install(folder_.path().string(), "/new/ostrel", "ostrel", runner_), "");
  EXPECT_EQ(readFile(unit_), unitText("/new/ostrel", "ostrel"));
}

TEST_F(UnitInstallTest, UninstallRemovesTheUnitThenReloads) {
  ASSERT_EQ(install(folder_.dir(), "/srv/vantry/ostrel", "ostrel", runner_), "");
  runner_.calls.clear();
  runner_.unitExistedAtCall.clear();

  EXPECT_EQ(uninstall(folder_.dir(), runner_), "");
  EXPECT_FALSE(std::filesystem::exists(unit_));
  ASSERT_EQ(runner_.calls.size(), 1u);
  EXPECT_EQ(runner_.calls[0], std::vector<std::string>{"daemon-reload"});
  EXPECT_FALSE(runner_.unitExistedAtCall[0]);
}

TEST_F(UnitInstallTest, UninstallWithoutUnitFailsWithoutReload) {
  std::string reason = uninstall(folder_.dir(), runner_);
  EXPECT_NE(reason.find("not installed"), std::string::npos) << reason;
  EXPECT_TRUE(runner_.calls.empty());
}

TEST_F(UnitInstallTest, FailedReloadIsReportedWithItsOutput) {
  runner_.answer = {1, "Failed to reload daemon: Access denied\n"};
  std::string reason = install(folder_.dir(), "/srv/vantry/ostrel", "ostrel", runner_);
  EXPECT_NE(reason.find("daemon-reload"), std::string::npos) << reason;
  EXPECT_NE(reason.find("Access denied"), std::string::npos) << reason;
  // Nothing is left behind for systemd to find later.
  EXPECT_FALSE(std::filesystem::exists(folder_.path() / kUnitFileName));

  // A unit installed before is kept as it was.
  runner_.answer = {0, ""};
  ASSERT_EQ(install(folder_.dir(), "/srv/vantry/ostrel", "ostrel", runner_), "");
  const std::string installed = test::readFile(folder_.path() / kUnitFileName);
  runner_.answer = {1, "Failed to reload daemon: Access denied\n"};
  EXPECT_NE(install(folder_.dir(), "/elsewhere/ostrel", "ostrel", runner_), "");
  EXPECT_EQ(test::readFile(folder_.path() / kUnitFileName), installed);

  reason = uninstall(folder_.dir(), runner_);
  EXPECT_NE(reason.find("Access denied"), std::string::npos) << reason;
}

TEST_F(UnitInstallTest, APathSystemdCannotRunWritesNothing) {
  const std::string reason = install(folder_.dir(), "/opt/it's/ostrel", "ostrel", runner_);
  EXPECT_NE(reason.find("quote"), std::string::npos) << reason;
  EXPECT_FALSE(std::filesystem::exists(unit_));
  EXPECT_TRUE(runner_.calls.empty());
}

TEST_F(UnitInstallTest, UnwritableFolderFailsWithoutReload) {
  std::string reason = install((folder_.path() / "missing").string(), "/srv/vantry/ostrel", "ostrel", runner_);
  EXPECT_NE(reason.find("cannot write"), std::string::npos) << reason;
  EXPECT_TRUE(runner_.calls.empty());
}

}  // namespace
}  // namespace ostrel::service
