// The server killed in the middle of a backup (the service's whole process
// group, as systemd ends a unit): the next start removes the busy flag, and
// the database opens, passes a full validation and leaves backup mode.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "platform/process/Launcher.h"
#include "tests/server/container/BackupTestSupport.h"
#include "tests/server/container/ContainerFixture.h"

extern char** environ;

namespace stdfs = std::filesystem;

namespace ostrel::test {
namespace {

// A program started as the leader of a process group of its own; the whole
// group is killed and reaped on destruction.
class ProcessGroup {
 public:
  ProcessGroup(const std::vector<std::string>& argv, const stdfs::path& output) {
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    process::Launch launch;
    launch.argv = argv;
    launch.output = out;
    launch.error = out;
    launch.ownProcessGroup = true;
    pid_ = process::start(launch).pid;
    if (out >= 0) ::close(out);
  }
  ~ProcessGroup() { kill(); }
  bool started() const { return pid_ > 0; }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

class KilledBackupTest : public ContainerFixture {};

TEST_F(KilledBackupTest, NextStartRemovesTheBusyFlagAndTheDatabaseIsSound) {
  // Enough rows that gbak runs a good while.
  execute(folder.libraryDb(),
          "EXECUTE BLOCK AS DECLARE i INTEGER = 0; BEGIN WHILE (i < 150000) DO BEGIN "
          "INSERT INTO LIBRARY (IDNO, TITLE, AUTHOR, SUBJECTS, KEYWORDS) VALUES (0, 'Title ' || :i, "
          "LPAD('', 200, 'a'), LPAD('', 400, 's'), LPAD('', 400, 'k')); i = i + 1; END END");
  addMark(folder.libraryDb(), "before-mark");
  writeOptions({});
  writeFile(folder.path() / "ostrel_br.ini", "[db.fdb]\r\nBackup=y\r\n");

  const stdfs::path busyFlag = folder.paths().dbDir / "backup.$$$";
  const stdfs::path workingLog = folder.paths().dataDbDir / "last_backup.log.part";
  {
    // The service's start-up runs the backup before it listens.
    ProcessGroup service({OSTREL_PROGRAM, "--app-dir", folder.dir()}, folder.path() / "service.out");
    ASSERT_TRUE(service.started());
    ASSERT_TRUE(eventually([&] {
      std::error_code ec;
      return stdfs::exists(busyFlag) && stdfs::file_size(workingLog, ec) > 0 && !ec;
    })) << readFile(folder.path() / "service.out");
    service.kill();
  }
  ASSERT_TRUE(stdfs::exists(busyFlag));
  EXPECT_NE(readFile(workingLog).find("gbak:"), std::string::npos);
  EXPECT_NE(backupState(folder.libraryDb()), 0);  // left in backup mode

  start();
  EXPECT_FALSE(stdfs::exists(busyFlag));
  EXPECT_EQ(marks(folder.libraryDb()), std::vector<std::string>{"before-mark"});
  EXPECT_EQ(backupState(folder.libraryDb()), 0);
  server.reset();
  EXPECT_EQ(validationErrors(folder.libraryDb()), "");

  // The request that was cut off is carried out by a later run.
  start();
  server->RunScheduledBackupRestore();
  EXPECT_EQ(readFile(folder.path() / "ostrel_br.ini"), "[db.fdb]\r\nBackup=n\r\n");
  EXPECT_NE(readFile(folder.paths().dataDbDir / "last_backup.log").find("closing file, committing, and finishing"),
            std::string::npos);
}

}  // namespace
}  // namespace ostrel::test
