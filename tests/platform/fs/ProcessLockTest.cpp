#include "platform/fs/ProcessLock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "tests/support/TempDir.h"

namespace ostrel::fs {
namespace {

using Wait = ProcessLock::Wait;

TEST(ProcessLockTest, HeldByAnotherProcessUntilItIsKilled) {
  test::TempDir dir;
  const std::string path = dir.dir() + "requests.lock";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const ProcessLock lock(path, Wait::UntilFree);  // creates the missing file
    const char byte = 'x';
    if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);

  EXPECT_FALSE(ProcessLock(path, Wait::Never).held());
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(ProcessLock(path, Wait::Never).held());
}

TEST(ProcessLockTest, ThreadsOfOneProcessTakeTurnsAndFoldersCanBeLocked) {
  test::TempDir dir;
  for (const std::string& path : {dir.dir() + "catalogue.lock", dir.dir()}) {
    SCOPED_TRACE(path);
    {
      const ProcessLock first(path, Wait::UntilFree);
      ASSERT_TRUE(first.held());
      EXPECT_FALSE(ProcessLock(path, Wait::Never).held());
    }
    EXPECT_TRUE(ProcessLock(path, Wait::Never).held());
  }
  EXPECT_THROW(ProcessLock(dir.dir() + "missing/x.lock", Wait::UntilFree), std::runtime_error);
}

}  // namespace
}  // namespace ostrel::fs
