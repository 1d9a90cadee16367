// Where the engine keeps its lock files for a Firebird root: one folder per
// root off the program folder's disk, the same for every spelling of the
// root, and never a folder that another user made.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "platform/db/FirebirdRoot.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;

namespace ostrel::db {
namespace {

class LockFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm here";
  }
  void TearDown() override {
    std::error_code ec;
    for (const fs::path& made : made_)
      if (made.string().starts_with("/dev/shm/")) fs::remove_all(made, ec);
  }
  fs::path folderFor(const fs::path& root) {
    made_.push_back(lockFolderFor(root));
    return made_.back();
  }

  test::TempDir temp{"lock-folder"};
  std::vector<fs::path> made_;
};

TEST_F(LockFolderTest, EverySpellingOfARootSharesOneFolderOffItsDisk) {
  const fs::path root = temp.path() / "prog" / "firebird";
  fs::create_directories(root);
  fs::create_directory_symlink(temp.path() / "prog", temp.path() / "link");
  const fs::path folder = folderFor(root);
  EXPECT_EQ(folder.parent_path(), fs::path("/dev/shm"));
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_EQ(folderFor(temp.path() / "prog" / "." / "firebird"), folder);
  EXPECT_EQ(folderFor(temp.path() / "link" / "firebird"), folder);
  EXPECT_NE(folderFor(temp.path() / "other" / "firebird"), folder);
}

TEST_F(LockFolderTest, AFolderAnotherUserMadeIsNotUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  const fs::path root = temp.path() / "firebird";
  const fs::path squatted = folderFor(root);
  ASSERT_EQ(::chown(squatted.c_str(), 65534, 65534), 0);
  EXPECT_EQ(folderFor(root), root / "lock");
  EXPECT_TRUE(fs::is_directory(root / "lock"));
  // The owner of the root's own lock folder (the service user, once the
  // service is installed) is trusted: its programs and root's share one
  // lock folder.
  ASSERT_EQ(::chown((root / "lock").c_str(), 65534, 65534), 0);
  EXPECT_EQ(folderFor(root), squatted);
  EXPECT_EQ(sharedLockFolder(root), squatted);
  fs::remove(squatted);
  fs::create_directory_symlink(temp.path(), squatted);  // a link is no folder of its own
  EXPECT_EQ(folderFor(root), root / "lock");
  fs::remove(squatted);
}

}  // namespace
}  // namespace ostrel::db
