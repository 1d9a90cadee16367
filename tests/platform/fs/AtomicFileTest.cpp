/*
 * Tests the file-writing helpers in temporary folders: replaceFileContents, AtomicFile,
 * writeThenRename, fileExists and writeAll. Each test checks the target's content afterwards and,
 * through entriesOf, that no temporary file stays in the folder. Cases that need a file size limit
 * or another user run in a forked child through inChild, which hands back an errno as the exit
 * status, so the limits never reach the test process. The AtomicFile tests run once for each
 * naming mode.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/fs/AtomicFile.h"
#include "platform/fs/FileExists.h"
#include "platform/fs/FileReplace.h"
#include "platform/fs/FileWrite.h"
#include "tests/support/TempDir.h"

namespace ostrel::fs {
namespace {

using test::readFile;
using test::TempDir;
using test::writeFile;

// The uid and gid the read-only-folder case switches to, only when the test runs as root.
constexpr uid_t kNobody = 65534;

// Names of the folder's direct entries, compared before and after to spot leftover temporaries.
std::set<std::string> entriesOf(const std::filesystem::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// Runs `step` in a child process (so that limits and a changed user stay
// there) and gives back the errno it ended with.
int inChild(const std::function<int()>& step) {
  const pid_t child = ::fork();
  // The step's return value becomes the exit status, which keeps only its low 8 bits; the errno
  // values expected here and the setup codes 100 to 102 fit in that range.
  if (child == 0) ::_exit(step());
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  return WEXITSTATUS(status);
}

// One row of the replace table: how to build the target, what to write, under which user and size
// limit, and the errno and content expected.
struct ReplaceCase {
  const char* name;
  std::function<std::string(const TempDir&)> prepare;  // gives the target
  std::string content;
  bool asNobody;          // a read-only folder binds root too only as another user
  rlim_t fileSizeLimit;   // RLIM_INFINITY, or a limit the write runs into
  int expectedErrno;
  std::string expectedContent;  // what the target holds afterwards; empty: no target
};

TEST(ReplaceFileContentsTest, NewReplaceAndFailuresLeaveTheOldFileWhole) {
  const std::string big(256 * 1024, 'n');
  const ReplaceCase cases[] = {
      {"new file", [](const TempDir& d) { return d.dir() + "new.ini"; }, "new", false, RLIM_INFINITY, 0, "new"},
      {"replace",
       [](const TempDir& d) {
         writeFile(d.path() / "a.ini", "old content that is longer");
         return d.dir() + "a.ini";
       },
       "new", false, RLIM_INFINITY, 0, "new"},
      {"target folder missing", [](const TempDir& d) { return d.dir() + "missing/x.ini"; }, "new", false,
       RLIM_INFINITY, ENOENT, ""},
      {"read-only folder",
       [](const TempDir& d) {
         writeFile(d.path() / "ro" / "a.ini", "old");
         std::filesystem::permissions(d.path() / "ro" / "a.ini", std::filesystem::perms::all);
         std::filesystem::permissions(d.path() / "ro", std::filesystem::perms(0555));
         return d.dir() + "ro/a.ini";
       },
       "new", true, RLIM_INFINITY, EACCES, "old"},
      {"read-only file",
       [](const TempDir& d) {
         writeFile(d.path() / "a.ini", "old");
         std::filesystem::permissions(d.path() / "a.ini", std::filesystem::perms(0444));
         return d.dir() + "a.ini";
       },
       "new", false, RLIM_INFINITY, EACCES, "old"},
      {"target is a folder",
       [](const TempDir& d) {
         std::filesystem::create_directory(d.path() / "sub");
         return d.dir() + "sub";
       },
       "new", false, RLIM_INFINITY, EISDIR, ""},
      {"write cut off by the file size limit",
       [](const TempDir& d) {
         writeFile(d.path() / "a.ini", "old");
         return d.dir() + "a.ini";
       },
       big, false, 4096, EFBIG, "old"},
  };
  for (const ReplaceCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The folder is opened to 0755 so that a child switched to nobody can still reach the files
    // inside it.
    std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
    const std::string target = c.prepare(dir);
    const std::set<std::string> before = entriesOf(dir.path());
    const int error = inChild([&] {
      // 100 marks that dropping to nobody failed, kept apart from any errno the replace gives.
      if (c.asNobody && ::geteuid() == 0 && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) return 100;
      ::signal(SIGXFSZ, SIG_IGN);
      // SIGXFSZ is ignored on the line before, so crossing the limit makes the write fail with
      // EFBIG instead of ending the child; with RLIM_INFINITY the limit has no effect.
      const rlimit limit{c.fileSizeLimit, c.fileSizeLimit};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 101;
      std::error_code ec;
      const bool replaced = replaceFileContents(target, c.content, ec);
      // 102 flags a return value that disagrees with the error code, such as true while ec is set.
      return replaced == !ec ? ec.value() : 102;
    });
    EXPECT_EQ(error, c.expectedErrno) << std::strerror(error);
    // An empty expected content means the target must not be a regular file afterwards: it is
    // missing for ENOENT and still a folder for EISDIR.
    if (c.expectedContent.empty()) {
      EXPECT_FALSE(std::filesystem::is_regular_file(target));
    } else {
      EXPECT_EQ(readFile(target), c.expectedContent);
    }
    // No temporary is left behind, whatever happened.
    std::set<std::string> after = entriesOf(dir.path());
    // The target is taken out of both sets because the replace may create it; any other new name
    // is a leftover temporary.
    after.erase(std::filesystem::path(target).filename().string());
    std::set<std::string> expected = before;
    expected.erase(std::filesystem::path(target).filename().string());
    EXPECT_EQ(after, expected);
    std::error_code ignored;  // lets the folder go with the test
    std::filesystem::permissions(dir.path() / "ro", std::filesystem::perms::all, ignored);
  }
}

TEST(AtomicFileTest, AnUncommittedFileNeverReachesTheTarget) {
  // Both naming modes: a named temporary with the given prefix, and an unnamed one where the
  // platform offers it.
  for (const auto naming : {AtomicFile::Naming::Named, AtomicFile::Naming::UnnamedWhereSupported}) {
    TempDir dir;
    const std::string target = dir.dir() + "a.ini";
    writeFile(target, "old");
    {
      // Written and synced but never committed: the target keeps "old" while the file is open, and
      // leaving scope must drop the temporary so only a.ini remains.
      AtomicFile file(target, dir.dir() + ".pending-", naming);
      ASSERT_FALSE(file.openError());
      ASSERT_FALSE(file.write("half of the new"));
      ASSERT_FALSE(file.sync());
      EXPECT_EQ(readFile(target), "old");
    }
    EXPECT_EQ(readFile(target), "old");
    EXPECT_EQ(entriesOf(dir.path()), std::set<std::string>{"a.ini"});
  }
}

TEST(AtomicFileTest, CommitReplacesAndCommitAsNewLetsOneWriterWin) {
  for (const auto naming : {AtomicFile::Naming::Named, AtomicFile::Naming::UnnamedWhereSupported}) {
    TempDir dir;
    const std::string target = dir.dir() + "up.bin";
    AtomicFile first(target, dir.dir() + ".up-", naming);
    AtomicFile second(target, dir.dir() + ".up-", naming);
    ASSERT_FALSE(first.write("first"));
    ASSERT_FALSE(second.write("second"));
    // commitAsNew puts the file in place only when no target exists. first creates it, so second
    // then gets file_exists and its content is dropped.
    EXPECT_FALSE(first.commitAsNew());
    EXPECT_EQ(second.commitAsNew(), std::errc::file_exists);
    EXPECT_EQ(readFile(target), "first");

    AtomicFile third(target, dir.dir() + ".up-", naming);
    ASSERT_FALSE(third.write("third"));
    // setMode before commit sets the target's permissions, which the status check below reads as
    // 0600.
    ASSERT_FALSE(third.setMode(0600));
    EXPECT_FALSE(third.commit());
    EXPECT_EQ(readFile(target), "third");
    EXPECT_EQ(std::filesystem::status(target).permissions(), std::filesystem::perms(0600));
  }
}

TEST(AtomicFileTest, OpenErrorSaysWhy) {
  TempDir dir;
  // With no folder to make the temporary in, openError holds the cause, and write and commit then
  // return an error.
  AtomicFile file(dir.dir() + "missing/a.ini");
  EXPECT_EQ(file.openError(), std::errc::no_such_file_or_directory);
  EXPECT_TRUE(file.write("x"));
  EXPECT_TRUE(file.commit());
}

TEST(WriteThenRenameTest, PutsTheWrittenFileInPlaceOrRemovesIt) {
  TempDir dir;
  const std::string target = dir.dir() + "b.zip", temp = dir.dir() + ".b.zip.part";
  // fill(content) gives a writer that puts content at the path it is handed.
  auto fill = [](const std::string& content) {
    return [content](const std::string& path) { writeFile(path, content); };
  };
  writeFile(target, "old");
  // A writer that throws lets the exception through to the caller and leaves the target's old
  // content in place.
  EXPECT_THROW(writeThenRename(temp, target,
                               [](const std::string& path) {
                                 writeFile(path, "half");
                                 throw std::runtime_error("writer failed");
                               }),
               std::runtime_error);
  EXPECT_EQ(readFile(target), "old");
  // A missing target folder makes the rename fail with no_such_file_or_directory, and the
  // temporary is removed, as the entries check shows.
  EXPECT_EQ(writeThenRename(temp, dir.dir() + "missing/b.zip", fill("new")), std::errc::no_such_file_or_directory);
  EXPECT_EQ(entriesOf(dir.path()), std::set<std::string>{"b.zip"});

  EXPECT_FALSE(writeThenRename(temp, target, fill("new")));
  EXPECT_EQ(readFile(target), "new");
  EXPECT_EQ(entriesOf(dir.path()), std::set<std::string>{"b.zip"});
}

TEST(FileExistsTest, FollowsLinks) {
  TempDir dir;
  writeFile(dir.path() / "a", "x");
  std::filesystem::create_symlink(dir.path() / "a", dir.path() / "to-a");
  std::filesystem::create_symlink(dir.path() / "gone", dir.path() / "dangling");
  EXPECT_TRUE(fileExists(dir.dir() + "a"));
  EXPECT_TRUE(fileExists(dir.dir() + "to-a"));
  // A folder counts as existing; a link to a missing file and the empty path do not.
  EXPECT_TRUE(fileExists(dir.dir()));
  EXPECT_FALSE(fileExists(dir.dir() + "dangling"));
  EXPECT_FALSE(fileExists(dir.dir() + "missing"));
  EXPECT_FALSE(fileExists(""));
}

// A write into a full pipe is interrupted by signals again and again (the
// handler is installed without SA_RESTART, so the write returns early);
// every byte still arrives, in order.
TEST(WriteAllTest, CarriesOnAfterSignalsAndShortWrites) {
  // The previous SIGUSR1 action is saved and put back once the test is done.
  struct sigaction action {};
  action.sa_handler = [](int) {};
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);

  // 4 MiB is far more than a pipe holds, and the byte pattern shifts with each 4096-byte block, so
  // a lost or repeated chunk changes the result.
  std::string sent(4 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7 + i / 4096);
  // result starts as an error, so a writer that never stored its outcome fails the check.
  std::error_code result = std::make_error_code(std::errc::interrupted);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    result = writeAll(pipeFds[1], sent);
    ::close(pipeFds[1]);
    done = true;
  });
  const pthread_t writerThread = writer.native_handle();
  std::string received;
  char buffer[16 * 1024];
  // Reads until end of file, which comes when the writer closes its end; an interrupted read is
  // retried.
  for (ssize_t got; (got = ::read(pipeFds[0], buffer, sizeof buffer)) != 0;) {
    if (got < 0 && errno == EINTR) continue;
    ASSERT_GT(got, 0);
    received.append(buffer, static_cast<std::size_t>(got));
    // After each read, a writer still running is signalled, so its blocked write is cut short many
    // times.
    if (!done) ::pthread_kill(writerThread, SIGUSR1);
  }
  writer.join();
  ::close(pipeFds[0]);
  ::sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_FALSE(result) << result.message();
  // EXPECT_TRUE on the comparison keeps a failure from printing two 4 MiB strings.
  EXPECT_TRUE(received == sent);
}

}  // namespace
}  // namespace ostrel::fs
