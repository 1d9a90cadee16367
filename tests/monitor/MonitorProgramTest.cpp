// The program ostrelmon itself: started on a program folder it writes its
// scripts, polls the services on its own timer, and ends on SIGTERM.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>

#include "tests/monitor/MonitorFixture.h"

namespace ostrel::test {
namespace {

namespace fs = std::filesystem;

TEST(MonitorProgramTest, StartsPollsAndEndsOnSigterm) {
  ProgramFolder folder;
  FakeSystemd systemd;
  TempDir scratch{"ostrel-monitor-program"};
  ChildProcess monitor({OSTRELMON_PROGRAM, "--app-dir", folder.path().string()}, scratch.path());

  ASSERT_TRUE(waitUntil([&] { return fs::exists(folder.path() / "_uninst_corvale.sh"); })) << monitor.errors();
  // No server program in this folder: only the modules are polled.
  ASSERT_TRUE(waitUntil([&] { return systemd.calls().find("Pellionsvc.service") != std::string::npos; }))
      << monitor.errors();
  EXPECT_EQ(systemd.calls().find("LibServer"), std::string::npos) << systemd.calls();

  ASSERT_TRUE(monitor.signal(SIGTERM));
  EXPECT_EQ(monitor.wait(), 0) << monitor.errors();
}

TEST(MonitorProgramTest, ASigtermWhileAStartUpErrorIsShownEndsIt) {
  ProgramFolder folder;
  FakeSystemd systemd;
  TempDir scratch{"ostrel-monitor-program"};
  // A script that cannot be written: the window's creation shows an error.
  writeFile(folder.path() / "_inst_pellion.sh", "kept\n");
  fs::permissions(folder.path() / "_inst_pellion.sh", fs::perms::owner_read | fs::perms::group_read);
  ChildProcess monitor({OSTRELMON_PROGRAM, "--app-dir", folder.path().string()}, scratch.path());

  ASSERT_TRUE(waitUntil([&] { return fs::exists(folder.path() / "_uninst_lib.sh"); })) << monitor.errors();
  ASSERT_TRUE(monitor.signal(SIGTERM));
  EXPECT_EQ(monitor.wait(), 0) << monitor.errors();
}

TEST(MonitorProgramTest, WrongArgumentsAreRefused) {
  TempDir scratch{"ostrel-monitor-program"};
  ChildProcess monitor({OSTRELMON_PROGRAM, "--frobnicate"}, scratch.path());
  EXPECT_EQ(monitor.wait(), 2);
  EXPECT_NE(monitor.errors().find("unknown argument: --frobnicate"), std::string::npos) << monitor.errors();
}

}  // namespace
}  // namespace ostrel::test
