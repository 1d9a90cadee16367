#include "platform/service/ScriptRunner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <stdlib.h>

#include <string>

#include "tests/support/TempDir.h"

namespace ostrel::service {
namespace {

using test::readFile;
using test::TempDir;

// The command runs in the given folder, sees the extra variables (replacing
// a variable of the same name) and the rest of the environment; its exit
// code and output come back.
TEST(ScriptRunner, RunsInTheFolderWithTheExtraEnvironment) {
  TempDir dir;
  ::setenv("OSTREL_SCRIPT_TEST_KEEP", "kept", 1);
  ::setenv("OSTREL_SCRIPT_TEST_SECRET", "old", 1);
  const ShellResult result = runShellCommand(
      "pwd; printf '%s|%s' \"$OSTREL_SCRIPT_TEST_SECRET\" \"$OSTREL_SCRIPT_TEST_KEEP\" > env.txt; echo err >&2; exit 4",
      dir.dir(), {{"OSTREL_SCRIPT_TEST_SECRET", "s3cret"}});
  EXPECT_EQ(result.exitCode, 4);
  EXPECT_EQ(result.output, dir.path().string() + "\nerr\n");
  EXPECT_EQ(readFile(dir.path() / "env.txt"), "s3cret|kept");
  ::unsetenv("OSTREL_SCRIPT_TEST_KEEP");
  ::unsetenv("OSTREL_SCRIPT_TEST_SECRET");
}

TEST(ScriptRunner, FailuresAreNoSuccessAndOutputIsBounded) {
  TempDir dir;
  EXPECT_EQ(runShellCommand("kill -KILL $$", dir.dir()).exitCode, -1);
  EXPECT_EQ(runShellCommand("true", dir.dir() + "missing/").exitCode, -1);
  const ShellResult chatty = runShellCommand("yes | head -c 1000000", dir.dir());
  EXPECT_EQ(chatty.exitCode, 0);
  EXPECT_EQ(chatty.output.size(), kMaxShellOutput);
}

// Quoted words stay single words, whatever they hold.
TEST(ScriptRunner, QuotedWordsReachTheProgramUnchanged) {
  TempDir dir;
  const std::string hostile = "a b'$(touch pwned)`x`\"$HOME\\";
  const ShellResult result = runShellCommand("printf '%s|' " + shellQuote(hostile) + " " + shellQuote(""), dir.dir());
  EXPECT_EQ(result.output, hostile + "||");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "pwned"));
}

// A command past its time limit is killed with every program it started,
// and says so; one within its limit is not touched.
TEST(ScriptRunner, ACommandPastItsTimeLimitIsKilledWithItsPrograms) {
  TempDir dir;
  const auto started = std::chrono::steady_clock::now();
  const ShellResult late = runShellCommand("sleep 60 & echo $!; wait", dir.dir(), {}, std::chrono::milliseconds(500));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  EXPECT_TRUE(late.timedOut);
  EXPECT_EQ(late.exitCode, -1);
  const std::string sleeper = "/proc/" + late.output.substr(0, late.output.find('\n')) + "/stat";
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    const std::string stat = std::filesystem::exists(sleeper) ? readFile(sleeper) : "";
    gone = stat.empty() || stat.find(") Z") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(gone) << sleeper;

  const ShellResult inTime = runShellCommand("echo done", dir.dir(), {}, std::chrono::seconds(30));
  EXPECT_FALSE(inTime.timedOut);
  EXPECT_EQ(inTime.exitCode, 0);
  EXPECT_EQ(inTime.output, "done\n");
}

}  // namespace
}  // namespace ostrel::service
