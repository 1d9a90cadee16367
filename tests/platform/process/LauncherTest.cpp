// The one way the tree starts a child: what the child holds of its parent
// (descriptors, signals), that it ends with the thread that started it,
// and how a start that fails is reported.

#include "platform/process/Launcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/TempDir.h"

namespace ostrel::process {
namespace {

namespace fs = std::filesystem;

std::string statusLine(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key + ":")) return line.substr(line.find_first_not_of(" \t", key.size() + 1));
  return {};
}

std::vector<std::string> openDescriptors(pid_t pid) {
  std::vector<std::string> fds;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    fds.push_back(entry.path().filename().string());
  std::sort(fds.begin(), fds.end());
  return fds;
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0 && statusLine(pid, "State").rfind("Z", 0) != 0; }

// Waits (at most `seconds`) until `pid` is gone or a zombie.
bool endsWithin(pid_t pid, int seconds) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (alive(pid)) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A listening socket, a client connection and a file, none of them
// close-on-exec, with SIGTERM ignored and SIGUSR1 blocked: the running
// child holds only its standard streams and none of those signal states.
TEST(Launcher, TheChildHoldsNoDescriptorAndNoSignalStateOfItsParent) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const int file = ::open("/proc/self/status", O_RDONLY);
  ASSERT_GE(file, 0);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  ::sigaction(SIGTERM, &ignore, &previous);
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &usr1, nullptr);

  Launch launch;
  launch.argv = {"sleep", "60"};
  const Started started = start(launch);
  ::sigaction(SIGTERM, &previous, nullptr);
  ::pthread_sigmask(SIG_UNBLOCK, &usr1, nullptr);
  ASSERT_GT(started.pid, 0) << started.problem;
  // Once it runs sleep (the kernel names the process before it closes the
  // close-on-exec descriptors, and sleep opens and closes files of its own
  // as it starts), its descriptors are sleep's: an inherited one stays.
  const std::vector<std::string> standardOnly = {"0", "1", "2"};
  for (int i = 0; i < 300 && (statusLine(started.pid, "Name") != "sleep" || openDescriptors(started.pid) != standardOnly);
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(statusLine(started.pid, "Name"), "sleep");
  EXPECT_EQ(openDescriptors(started.pid), standardOnly);
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(started.pid) + "/fd/1"), "/dev/null");
  EXPECT_EQ(statusLine(started.pid, "SigBlk"), "0000000000000000");
  EXPECT_EQ(statusLine(started.pid, "SigIgn"), "0000000000000000");
  // SIGTERM ends it, as it ends any program that does not catch it.
  ::kill(started.pid, SIGTERM);
  EXPECT_EQ(wait(started.pid), -1);
  ::close(file);
  ::close(client);
  ::close(listener);
}

TEST(Launcher, RunsInTheFolderWithTheEnvironmentAndCollectsBoundedOutput) {
  test::TempDir dir;
  Launch launch;
  launch.argv = {"/bin/sh", "-c", "pwd; echo \"$OSTREL_LAUNCH_TEST\" >&2; head -c 100000 /dev/zero; exit 5"};
  launch.environment = environmentWith({"OSTREL_LAUNCH_TEST=given"});
  launch.workingFolder = dir.path().string();
  const Finished finished = run(launch, 1000);
  EXPECT_EQ(finished.exitCode, 5);
  EXPECT_EQ(finished.output.size(), 1000u);
  EXPECT_TRUE(finished.output.starts_with(dir.path().string() + "\ngiven\n")) << finished.output.substr(0, 80);
}

TEST(Launcher, AStartThatFailsSaysWhyAndLeavesNoChild) {
  test::TempDir dir;
  struct Case {
    Launch launch;
    std::string problem;
  };
  Launch missing;
  missing.argv = {"ostrel-no-such-program"};
  Launch notRunnable;
  notRunnable.argv = {(dir.path() / "plain").string()};
  std::ofstream(dir.path() / "plain") << "#!/bin/sh\n";
  Launch badFolder;
  badFolder.argv = {"true"};
  badFolder.workingFolder = (dir.path() / "missing").string();
  for (const Case& c : {Case{missing, "cannot start ostrel-no-such-program: No such file or directory"},
                        Case{notRunnable, "cannot start " + notRunnable.argv[0] + ": Permission denied"},
                        Case{badFolder, "cannot start true in " + badFolder.workingFolder + ": No such file or directory"},
                        Case{Launch{}, "no program given"}}) {
    const Started started = start(c.launch);
    EXPECT_EQ(started.pid, -1);
    EXPECT_EQ(started.problem, c.problem);
  }
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);  // no child left to reap
  EXPECT_EQ(errno, ECHILD);

  Launch refused;
  refused.argv = {"true"};
  refused.inChild = [] { return false; };
  EXPECT_EQ(run(refused).exitCode, 126);
  EXPECT_EQ(run(Launch{{"/bin/sh", "-c", "kill -KILL $$"}}).exitCode, -1);
}

// A child ends when the thread that started it ends; a detached one
// outlives it and is no child of this process.
TEST(Launcher, AChildEndsWithItsStarterUnlessDetached) {
  test::TempDir dir;
  pid_t attached = -1;
  std::thread([&] {
    Launch launch;
    launch.argv = {"sleep", "60"};
    attached = start(launch).pid;
  }).join();
  ASSERT_GT(attached, 0);
  EXPECT_TRUE(endsWithin(attached, 30));
  EXPECT_EQ(wait(attached), -1);  // reaped here: killed by a signal

  const fs::path pidFile = dir.path() / "pid";
  std::thread([&] {
    Launch launch;
    launch.argv = {"/bin/sh", "-c", "echo $$ > " + pidFile.string() + ".tmp; mv " + pidFile.string() +
                                        ".tmp " + pidFile.string() + "; exec sleep 60"};
    launch.detached = true;
    const Started started = start(launch);
    EXPECT_EQ(started.pid, 0);
    EXPECT_EQ(started.problem, "");
  }).join();
  for (int i = 0; i < 500 && !fs::exists(pidFile); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  pid_t detached = 0;
  std::ifstream(pidFile) >> detached;
  ASSERT_GT(detached, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(alive(detached));
  EXPECT_EQ(::waitpid(detached, nullptr, WNOHANG), -1);
  ::kill(detached, SIGKILL);
}

}  // namespace
}  // namespace ostrel::process
