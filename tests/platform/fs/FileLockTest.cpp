#include "platform/fs/FileLock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include "tests/support/TempDir.h"

namespace ostrel::fs {
namespace {

using State = ExclusiveFileLock::State;

TEST(ExclusiveFileLockTest, GrantedOnlyWhileNoOtherLockIsHeld) {
  test::TempDir dir;
  const std::string file = dir.dir() + "db.fdb";
  EXPECT_EQ(ExclusiveFileLock(file).state(), State::Missing);
  test::writeFile(file, "pages");

  {
    const ExclusiveFileLock first(file);
    EXPECT_TRUE(first.held());
    EXPECT_EQ(ExclusiveFileLock(file).state(), State::InUse);
  }
  EXPECT_TRUE(ExclusiveFileLock(file).held());  // released with its owner

  // A shared lock, as an attached embedded engine holds one.
  const int reader = ::open(file.c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);
  ASSERT_EQ(::flock(reader, LOCK_SH), 0);
  EXPECT_EQ(ExclusiveFileLock(file).state(), State::InUse);
  ::close(reader);
  EXPECT_TRUE(ExclusiveFileLock(file).held());
}

}  // namespace
}  // namespace ostrel::fs
