#include "platform/service/ScriptRunner.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "tests/support/TempDir.h"

namespace ostrel::service {
namespace {

using test::readFile;
using test::TempDir;
using test::writeFile;

// The script runs in its own folder, sees the extra variables (replacing a
// variable of the same name) and the rest of the environment, and its exit
// code comes back.
TEST(ScriptRunner, RunsInTheScriptsFolderWithTheExtraEnvironment) {
  TempDir dir;
  ::setenv("OSTREL_SCRIPT_TEST_KEEP", "kept", 1);
  ::setenv("OSTREL_SCRIPT_TEST_SECRET", "old", 1);
  writeFile(dir.path() / "run.sh",
            "pwd > where.txt\n"
            "printf '%s|%s' \"$OSTREL_SCRIPT_TEST_SECRET\" \"$OSTREL_SCRIPT_TEST_KEEP\" > env.txt\n"
            "exit 4\n");
  EXPECT_EQ(runShellScript(dir.dir() + "run.sh", {{"OSTREL_SCRIPT_TEST_SECRET", "s3cret"}}), 4);
  EXPECT_EQ(readFile(dir.path() / "where.txt"), dir.path().string() + "\n");
  EXPECT_EQ(readFile(dir.path() / "env.txt"), "s3cret|kept");
  ::unsetenv("OSTREL_SCRIPT_TEST_KEEP");
  ::unsetenv("OSTREL_SCRIPT_TEST_SECRET");
}

TEST(ScriptRunner, StandardErrorCanGoToAFile) {
  TempDir dir;
  writeFile(dir.path() / "err.sh", "echo problem >&2\n");
  writeFile(dir.path() / "err.txt", "old content that goes");
  EXPECT_EQ(runShellScript(dir.dir() + "err.sh", {}, dir.dir() + "err.txt"), 0);
  EXPECT_EQ(readFile(dir.path() / "err.txt"), "problem\n");
}

TEST(ScriptRunner, MissingScriptOrSignalIsNoSuccess) {
  TempDir dir;
  EXPECT_NE(runShellScript(dir.dir() + "missing.sh"), 0);
  writeFile(dir.path() / "kill.sh", "kill -KILL $$\n");
  EXPECT_EQ(runShellScript(dir.dir() + "kill.sh"), -1);
}

// Quoted words stay single words, whatever they hold.
TEST(ScriptRunner, QuotedWordsReachTheProgramUnchanged) {
  TempDir dir;
  const std::string hostile = "a b'$(touch pwned)`x`\"$HOME\\";
  writeFile(dir.path() / "q.sh", "printf '%s|' " + shellQuote(hostile) + " " + shellQuote("") + " > out.txt\n");
  EXPECT_EQ(runShellScript(dir.dir() + "q.sh"), 0);
  EXPECT_EQ(readFile(dir.path() / "out.txt"), hostile + "||");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "pwned"));
}

}  // namespace
}  // namespace ostrel::service
