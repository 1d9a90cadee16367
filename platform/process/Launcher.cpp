#include "platform/process/Launcher.h"

#include <fcntl.h>
#include <poll.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace ostrel::process {

namespace {

// What failed in the child before it ran the program, sent to the parent
// through a close-on-exec pipe: an execve that succeeds closes it unread.
enum class Stage : int { Streams = 1, Folder, Fork, Program };

struct Report {
  Stage stage;
  int error;
};

// A descriptor closed once, on every path.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// `name` found on PATH the way a shell finds a command; empty when it is
// nowhere there.
std::string onPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string folders = (path != nullptr && *path != '\0') ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t from = 0;
  for (;;) {
    const std::size_t colon = folders.find(':', from);
    std::string folder = folders.substr(from, colon == std::string::npos ? std::string::npos : colon - from);
    if (folder.empty()) folder = ".";
    const std::string candidate = folder + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (colon == std::string::npos) return {};
    from = colon + 1;
  }
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  result.reserve(strings.size() + 1);
  for (std::string& s : strings) result.push_back(s.data());
  result.push_back(nullptr);
  return result;
}

[[noreturn]] void fail(int reportFd, Stage stage, int code) {
  const Report report{stage, errno};
  [[maybe_unused]] const ssize_t written = ::write(reportFd, &report, sizeof report);
  ::_exit(code);
}

// Marks every descriptor from 3 up close-on-exec.
void closeOthersAtExec() {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  struct rlimit limit {};
  int last = 65536;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    last = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
  for (int fd = 3; fd < last; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// The child, from fork to execve: async-signal-safe calls only.
[[noreturn]] void becomeChild(const Launch& launch, const char* program, char* const* argv, char* const* envp,
                              pid_t parent, int reportFd) {
  // The report pipe and the given streams move above 2 first, so setting
  // the standard streams cannot overwrite one of them.
  reportFd = ::fcntl(reportFd, F_DUPFD_CLOEXEC, 3);
  if (reportFd < 0) ::_exit(127);
  if (launch.detached) {
    // The intermediate process ends at once and is reaped by the parent;
    // init adopts the child.
    const pid_t child = ::fork();
    if (child < 0) fail(reportFd, Stage::Fork, 127);
    if (child > 0) ::_exit(0);
  } else {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
  }
  if (launch.ownProcessGroup) ::setpgid(0, 0);

  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  sigemptyset(&defaults.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &defaults, nullptr);
  }

  const int given[3] = {launch.input, launch.output, launch.error};
  int moved[3];
  for (int i = 0; i < 3; ++i) {
    if (given[i] >= 0) {
      moved[i] = ::fcntl(given[i], F_DUPFD_CLOEXEC, 3);
    } else {
      const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      moved[i] = null < 0 ? -1 : ::fcntl(null, F_DUPFD_CLOEXEC, 3);
      if (null >= 0 && null != moved[i]) ::close(null);
    }
    if (moved[i] < 0) fail(reportFd, Stage::Streams, 127);
  }
  for (int i = 0; i < 3; ++i) {
    if (::dup2(moved[i], i) < 0) fail(reportFd, Stage::Streams, 127);
  }
  // Nothing of this process's own (sockets, database files, pipes) reaches
  // the program, whether opened close-on-exec or not.
  closeOthersAtExec();
  if (!launch.workingFolder.empty() && ::chdir(launch.workingFolder.c_str()) != 0)
    fail(reportFd, Stage::Folder, 127);

  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (launch.inChild && !launch.inChild()) ::_exit(126);
  ::execve(program, argv, envp);
  fail(reportFd, Stage::Program, 127);
}

std::string problemText(const Launch& launch, const Report& report) {
  const std::string reason = std::strerror(report.error);
  switch (report.stage) {
    case Stage::Streams:
      return "cannot set the standard streams of " + launch.argv[0] + ": " + reason;
    case Stage::Folder:
      return "cannot start " + launch.argv[0] + " in " + launch.workingFolder + ": " + reason;
    case Stage::Fork:
    case Stage::Program:
      break;
  }
  return "cannot start " + launch.argv[0] + ": " + reason;
}

int waitStatus(pid_t pid, int* status) {
  while (::waitpid(pid, status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return 0;
}

}  // namespace

Started start(const Launch& launch) {
  Started started;
  if (launch.argv.empty()) {
    started.problem = "no program given";
    return started;
  }
  const std::string program = onPath(launch.argv[0]);
  if (program.empty()) {
    started.problem = "cannot start " + launch.argv[0] + ": " + std::strerror(ENOENT);
    return started;
  }
  std::vector<std::string> args = launch.argv;
  std::vector<std::string> env;
  if (launch.environment) {
    env = *launch.environment;
  } else {
    for (char** entry = environ; *entry != nullptr; ++entry) env.emplace_back(*entry);
  }
  std::vector<char*> argv = pointers(args);
  std::vector<char*> envp = pointers(env);

  int reportFds[2];
  if (::pipe2(reportFds, O_CLOEXEC) != 0) {
    started.problem = std::string("cannot create a pipe: ") + std::strerror(errno);
    return started;
  }
  Fd reportRead(reportFds[0]);
  Fd reportWrite(reportFds[1]);

  // No signal handler of this process may run in the child before the
  // child has set every action back to its default.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) becomeChild(launch, program.c_str(), argv.data(), envp.data(), parent, reportWrite.get());
  const int forkError = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  reportWrite.reset();
  if (pid < 0) {
    started.problem = "cannot start " + launch.argv[0] + ": " + std::strerror(forkError);
    return started;
  }

  Report report{};
  ssize_t got = 0;
  do {
    got = ::read(reportRead.get(), &report, sizeof report);
  } while (got < 0 && errno == EINTR);
  if (launch.detached) {
    int status = 0;
    waitStatus(pid, &status);  // the intermediate process
  }
  if (got == static_cast<ssize_t>(sizeof report)) {
    if (!launch.detached) {
      int status = 0;
      waitStatus(pid, &status);
    }
    started.problem = problemText(launch, report);
    return started;
  }
  started.pid = launch.detached ? 0 : pid;
  return started;
}

int wait(pid_t pid) {
  int status = 0;
  if (pid <= 0 || waitStatus(pid, &status) != 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Finished run(Launch launch, std::size_t outputLimit, std::chrono::milliseconds timeLimit) {
  Finished finished;
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    finished.output = std::string("cannot create a pipe: ") + std::strerror(errno);
    return finished;
  }
  Fd readEnd(pipeFds[0]);
  Fd writeEnd(pipeFds[1]);
  launch.output = writeEnd.get();
  launch.error = writeEnd.get();
  launch.detached = false;
  const Started started = start(launch);
  writeEnd.reset();  // the child holds its own copy; EOF comes when it ends
  if (started.pid < 0) {
    finished.output = started.problem;
    return finished;
  }
  const bool limited = timeLimit > std::chrono::milliseconds::zero();
  const auto deadline = std::chrono::steady_clock::now() + timeLimit;
  char buffer[4096];
  for (;;) {
    if (limited) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd readable{readEnd.get(), POLLIN, 0};
      const int ready =
          left.count() > 0 ? ::poll(&readable, 1, static_cast<int>(std::min<long long>(left.count(), 60000))) : 0;
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0 && std::chrono::steady_clock::now() >= deadline) {
        if (launch.ownProcessGroup) ::kill(-started.pid, SIGKILL);
        ::kill(started.pid, SIGKILL);
        finished.timedOut = true;
        break;
      }
      if (ready == 0) continue;
    }
    const ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
    if (n > 0) {
      const std::size_t room = outputLimit - std::min(outputLimit, finished.output.size());
      finished.output.append(buffer, std::min(room, static_cast<std::size_t>(n)));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  finished.exitCode = wait(started.pid);
  return finished;
}

std::vector<std::string> environmentWith(const std::vector<std::string>& changes) {
  auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) env.emplace_back(*entry);
  for (const std::string& change : changes) {
    const std::string name = nameOf(change);
    std::erase_if(env, [&](const std::string& entry) { return nameOf(entry) == name; });
    env.push_back(change);
  }
  return env;
}

}  // namespace ostrel::process
