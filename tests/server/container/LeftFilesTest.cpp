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
#include "server/core/AccountRegistry.h"
#include "server/core/DataFolders.h"
#include "server/core/ServerGlobals.h"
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
      // A backup or restore cut off: scripts, unfinished result logs, a
      // data-folder restore's staging folder, a restore's working file
      // (one that the database server still writes stays).
      {data / "backup.sh", true},
      {data / "restore.sh", true},
      {data / "last_backup.log.part", true},
      {data / "last_restore.log.part", true},
      {data / "last_restore.log", false},
      {folder.paths().dataRoot / "db3.restoring-a1B2c3" / "pictures" / "1.jpg", true},
      {folder.paths().dataRoot / "db3.replaced-x9Y8z7" / "old.txt", true},
      {db / "tmp" / "db3.fdb.part", true},
      {db / "tmp" / "db4.fdb.part", false},  // held by the database server (below)
  };
  for (const Case& c : cases) writeFile(c.file, "left");
  writeFile(folder.paths().dataRoot / "db3" / "kept.txt", "db3");
  // Moved aside, and the restore cut off before the new folder came: put back.
  writeFile(folder.paths().dataRoot / "db4.replaced-q1W2e3" / "only-copy.txt", "db4");
  const int serverHeld = ::open((db / "tmp" / "db4.fdb.part").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(serverHeld, LOCK_SH), 0);
  writeFile(data / "reports.ini", "old");
  const stdfs::path leftTemporary = leftByAKilledWriter(data / "reports.ini");
  const int held = ::open((db / ".db6.fdb.0123456789abcdef.part").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(held, LOCK_SH), 0);

  container::RecoverInterruptedWork(methods::MainAccount()->folders());
  ::close(held);
  ::close(serverHeld);
  for (const Case& c : cases) EXPECT_EQ(stdfs::exists(c.file), !c.removed) << c.file;
  EXPECT_FALSE(stdfs::exists(folder.paths().dataRoot / "db3.restoring-a1B2c3"));
  EXPECT_FALSE(stdfs::exists(folder.paths().dataRoot / "db3.replaced-x9Y8z7"));
  EXPECT_EQ(readFile(folder.paths().dataRoot / "db3" / "kept.txt"), "db3");
  EXPECT_EQ(readFile(folder.paths().dataRoot / "db4" / "only-copy.txt"), "db4");
  EXPECT_FALSE(stdfs::exists(leftTemporary)) << leftTemporary;
  EXPECT_EQ(readFile(data / "reports.ini"), "old");
  EXPECT_TRUE(stdfs::exists(folder.libraryDb()));
  methods::resetServerGlobals();
}

}  // namespace
}  // namespace ostrel::test
