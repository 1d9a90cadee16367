// A confined child writes below its folders and into its files only;
// reading stays open everywhere.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "platform/db/WriteConfinement.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;

namespace ostrel::test {
namespace {

// Each attempt is one file operation tried in the confined child; the table in
// WritesOnlyWhereAllowed says whether it should succeed.
enum Attempt { CreateInside, CreateInSubfolder, CreateOutside, WriteAllowedFile, WriteOtherFile, ReadOtherFile,
               RemoveOutside, RenameIntoOutside };

class WriteConfinementTest : public ::testing::Test {
 protected:
  // Builds allowed/sub and other as folders, with a file in other and the file at allowedFile,
  // which sits in the temp folder outside both.
  void SetUp() override {
    fs::create_directories(allowed / "sub");
    fs::create_directories(other);
    std::ofstream(allowedFile) << "x";
    std::ofstream(other / "file") << "x";
  }

  // Runs `attempt` in a confined child; true when the operation succeeded.
  bool succeedsConfined(const db::WriteConfinement& confinement, Attempt attempt) {
    // The confinement is applied after fork, so only the child is bound and the parent keeps full
    // access for the cases that follow.
    const pid_t child = ::fork();
    if (child == 0) {
      // Exit code 2 means applyInChild failed, which the parent tells apart from the operation
      // failing with 1.
      if (!confinement.applyInChild()) ::_exit(2);
      int fd = -1;
      switch (attempt) {
        case CreateInside: fd = ::open((allowed / "new").c_str(), O_CREAT | O_WRONLY, 0600); break;
        case CreateInSubfolder: fd = ::open((allowed / "sub" / "new").c_str(), O_CREAT | O_WRONLY, 0600); break;
        case CreateOutside: fd = ::open((other / "new").c_str(), O_CREAT | O_WRONLY, 0600); break;
        case WriteAllowedFile: fd = ::open(allowedFile.c_str(), O_WRONLY); break;
        case WriteOtherFile: fd = ::open((other / "file").c_str(), O_WRONLY); break;
        case ReadOtherFile: fd = ::open((other / "file").c_str(), O_RDONLY); break;
        // Remove and rename have no descriptor to check, so they exit with their own result
        // directly.
        case RemoveOutside: ::_exit(::unlink((other / "file").c_str()) == 0 ? 0 : 1);
        case RenameIntoOutside: ::_exit(::rename((allowed / "sub").c_str(), (other / "moved").c_str()) == 0 ? 0 : 1);
      }
      ::_exit(fd >= 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child ended by a signal, or one exiting with 2, counts as the confinement not being
    // applied.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 2) << "the confinement was not applied";
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  TempDir temp{"ostrel-confine"};
  fs::path allowed = temp.path() / "allowed";
  fs::path other = temp.path() / "other";
  fs::path allowedFile = temp.path() / "log";
};

TEST_F(WriteConfinementTest, WritesOnlyWhereAllowed) {
  const db::WriteConfinement confinement({allowed}, {allowedFile});
  // When enforced() is false the test is skipped, with problem() as the reason.
  if (!confinement.enforced()) GTEST_SKIP() << confinement.problem();
  const std::pair<Attempt, bool> cases[] = {
      {CreateInside, true},    {CreateInSubfolder, true}, {CreateOutside, false},  {WriteAllowedFile, true},
      {WriteOtherFile, false}, {ReadOtherFile, true},     {RemoveOutside, false},  {RenameIntoOutside, false},
  };
  for (const auto& [attempt, allowedToSucceed] : cases)
    EXPECT_EQ(succeedsConfined(confinement, attempt), allowedToSucceed) << "attempt " << attempt;
  // The files in other are checked afterwards: the file survived the remove attempt, and neither
  // the created file nor the renamed folder appeared.
  EXPECT_TRUE(fs::exists(other / "file"));
  EXPECT_FALSE(fs::exists(other / "new"));
  EXPECT_FALSE(fs::exists(other / "moved"));
}

TEST_F(WriteConfinementTest, AMissingFolderIsAnError) {
  // A confinement with no paths shows whether enforcement is available; only then must a missing
  // allowed folder throw runtime_error.
  if (!db::WriteConfinement({}, {}).enforced()) GTEST_SKIP() << "no Landlock";
  EXPECT_THROW(db::WriteConfinement(std::vector<fs::path>{temp.path() / "missing"}, {}), std::runtime_error);
}

}  // namespace
}  // namespace ostrel::test
