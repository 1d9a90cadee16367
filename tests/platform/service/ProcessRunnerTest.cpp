#include "platform/service/ProcessRunner.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "platform/service/SystemctlRunner.h"
#include "tests/support/TempDir.h"

namespace ostrel::service {
namespace {

TEST(ProcessRunner, ReturnsExitCodeAndMergedOutput) {
  ProcessResult result = runProcess({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"});
  EXPECT_EQ(result.exitCode, 3);
  EXPECT_EQ(result.output, "out\nerr\n");
}

TEST(ProcessRunner, FindsProgramsOnPathAndPassesArgumentsUnchanged) {
  ProcessResult result = runProcess({"printf", "%s|", "a b", "$HOME", "'q'"});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.output, "a b|$HOME|'q'|");
}

TEST(ProcessRunner, MissingProgramIsAFailureWithReason) {
  ProcessResult result = runProcess({"/nonexistent/ostrel-no-such-tool"});
  EXPECT_EQ(result.exitCode, -1);
  EXPECT_NE(result.output.find("cannot start"), std::string::npos) << result.output;
  EXPECT_EQ(runProcess({}).exitCode, -1);
}

TEST(ProcessRunner, ChildKilledBySignalIsAFailure) {
  EXPECT_EQ(runProcess({"/bin/sh", "-c", "kill -KILL $$"}).exitCode, -1);
}

// A service blocks its control signals; the tools it starts must not
// inherit that, or they could not be stopped.
TEST(ProcessRunner, ChildStartsWithNoBlockedSignals) {
  sigset_t block, previous;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &previous), 0);
  ProcessResult result = runProcess({"/bin/sh", "-c", "grep '^SigBlk:' /proc/self/status"});
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.output, "SigBlk:\t0000000000000000\n");
}

TEST(SpawnSystemctlRunner, RunsTheSystemctlFoundOnPath) {
  test::TempDir bin("ostrel-bin");
  test::writeFile(bin.path() / "systemctl", "#!/bin/sh\necho \"called with: $*\"\nexit 4\n");
  std::filesystem::permissions(bin.path() / "systemctl", std::filesystem::perms::owner_all);
  std::string savedPath = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", (bin.path().string() + ":" + savedPath).c_str(), 1);

  SpawnSystemctlRunner runner;
  ProcessResult result = runner.run({"kill", "-s", "SIGUSR1", "LibServer"});

  setenv("PATH", savedPath.c_str(), 1);
  EXPECT_EQ(result.exitCode, 4);
  EXPECT_EQ(result.output, "called with: kill -s SIGUSR1 LibServer\n");
}

}  // namespace
}  // namespace ostrel::service
