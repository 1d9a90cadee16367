// What a killed server leaves in the database and data folders beyond its
// backups and restores: a new library's side files and files it was
// replacing. The next start's recovery removes them, and nothing that
// another process is still working on.

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "platform/fs/AtomicFile.h"
#include "server/container/InterruptedWork.h"
#include "server/methods/AccountRegistry.h"
#include "server/methods/DataFolders.h"
#include "server/methods/ServerGlobals.h"
#include "tests/support/DbCheck.h"
#include "tests/support/ProgramFolder.h"

namespace stdfs = std::filesystem;

namespace ostrel::test {
namespace {

// The id of a process that has ended.
pid_t endedProcess() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

// The temporary that a process killed while replacing `target` (through
// fs::AtomicFile, as every replacement is written) leaves beside it.
stdfs::path leftByAKilledWriter(const stdfs::path& target) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    fs::AtomicFile file(target.string());
    if (file.openError() || file.write("half of the new")) ::_exit(1);
    ::_exit(0);  // ends like a kill: the temporary stays, uncommitted
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(status, 0);
  for (const auto& entry : stdfs::directory_iterator(target.parent_path()))
    if (entry.path().filename().string().starts_with(target.filename().string() + ".tmp")) return entry.path();
  ADD_FAILURE() << "no temporary beside " << target;
  return {};
}

TEST(LeftFilesTest, TheNextStartRemovesWhatEndedProcessesLeft) {
  ProgramFolder folder;
  methods::resetServerGlobals();
  methods::setAppDir(folder.dir());
  methods::InitDataFolders();
  const stdfs::path db = folder.paths().dbDir;
  const stdfs::path data = folder.paths().dataDbDir;
  const std::string ended = std::to_string(endedProcess());
  const std::string own = std::to_string(::getpid());
  stdfs::create_directories(data / "view");

  struct Case {
    stdfs::path file;
    bool removed;
  } cases[] = {
      {db / ".db5.fdb.0123456789abcdef.fbk", true},
      {db / ".db5.fdb.0123456789abcdef.part", true},
      {db / ".db6.fdb.0123456789abcdef.part", false},  // held open by an engine (below)
      {db / ".db5.fdb.0123.fbk", false},
      {db / "db5.fdb.0123456789abcdef.fbk", false},
      {data / ("custview.ini.tmp" + ended + "-3"), true},
      {data / "view" / ("style.css.tmp" + ended + "-1"), true},
      {data / ("custview.ini.tmp" + own + "-1"), false},  // a process still running
      {data / "notes.tmp", false},
      {data / ("notes.tmp" + ended), false},
  };
  for (const Case& c : cases) writeFile(c.file, "left");
  writeFile(data / "reports.ini", "old");
  const stdfs::path leftTemporary = leftByAKilledWriter(data / "reports.ini");
  const int held = ::open((db / ".db6.fdb.0123456789abcdef.part").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(held, LOCK_SH), 0);

  container::RecoverInterruptedWork(methods::MainAccount()->folders());
  ::close(held);
  for (const Case& c : cases) EXPECT_EQ(stdfs::exists(c.file), !c.removed) << c.file;
  EXPECT_FALSE(stdfs::exists(leftTemporary)) << leftTemporary;
  EXPECT_EQ(readFile(data / "reports.ini"), "old");
  EXPECT_TRUE(stdfs::exists(folder.libraryDb()));
  methods::resetServerGlobals();
}

}  // namespace
}  // namespace ostrel::test
