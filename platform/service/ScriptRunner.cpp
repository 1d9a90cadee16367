#include "platform/service/ScriptRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>


extern char** environ;

namespace ostrel::service {

namespace {

bool overridden(const char* entry, const std::vector<EnvVar>& extra) {
  for (const EnvVar& var : extra) {
    if (std::strncmp(entry, var.name.c_str(), var.name.size()) == 0 && entry[var.name.size()] == '=')
      return true;
  }
  return false;
}

std::vector<std::string> childEnvironment(const std::vector<EnvVar>& extra) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry)
    if (!overridden(*entry, extra)) env.emplace_back(*entry);
  for (const EnvVar& var : extra) env.push_back(var.name + "=" + var.value);
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  result.reserve(strings.size() + 1);
  for (std::string& s : strings) result.push_back(s.data());
  result.push_back(nullptr);
  return result;
}

}  // namespace

ShellResult runShellCommand(const std::string& command, const std::string& workingFolder,
                            const std::vector<EnvVar>& extra, std::chrono::milliseconds timeLimit) {
  ShellResult result;
  const std::string folder = workingFolder.empty() ? std::filesystem::path(".").string() : workingFolder;
  // A working folder that is missing is a command that cannot run.
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) return result;
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return result;

  std::vector<std::string> args = {"/bin/sh", "-c", command};
  std::vector<std::string> env = childEnvironment(extra);
  std::vector<char*> argv = pointers(args);
  std::vector<char*> envp = pointers(env);

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here on: this process has threads.
    // The command ends with this process, however it ends (a kill
    // included).
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    // A group of its own, so that a time limit ends every program it runs.
    ::setpgid(0, 0);
    sigset_t empty;
    sigemptyset(&empty);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);
    for (int sig : {SIGTERM, SIGINT, SIGUSR1, SIGUSR2, SIGPIPE, SIGHUP}) ::signal(sig, SIG_DFL);
    const int in = ::open("/dev/null", O_RDONLY);
    if (in < 0 || ::dup2(in, STDIN_FILENO) < 0 || ::dup2(pipeFds[1], STDOUT_FILENO) < 0 ||
        ::dup2(pipeFds[1], STDERR_FILENO) < 0 || ::chdir(folder.c_str()) != 0)
      ::_exit(127);
    if (in != STDIN_FILENO) ::close(in);
    ::execve("/bin/sh", argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(pipeFds[1]);  // the child holds its own copy; EOF comes when it ends
  if (pid < 0) {
    ::close(pipeFds[0]);
    return result;
  }
  const bool limited = timeLimit > std::chrono::milliseconds::zero();
  const auto deadline = std::chrono::steady_clock::now() + timeLimit;
  char buffer[4096];
  for (;;) {
    if (limited) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd readable{pipeFds[0], POLLIN, 0};
      const int ready = left.count() > 0 ? ::poll(&readable, 1, static_cast<int>(std::min<long long>(left.count(), 60000))) : 0;
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0 && std::chrono::steady_clock::now() >= deadline) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        result.timedOut = true;
        break;
      }
      if (ready == 0) continue;
    }
    const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
    if (n > 0) {
      const std::size_t room = kMaxShellOutput - std::min(kMaxShellOutput, result.output.size());
      result.output.append(buffer, std::min(room, static_cast<std::size_t>(n)));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(pipeFds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return result;
  }
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  return result;
}

std::string shellQuote(std::string_view word) {
  std::string quoted = "'";
  for (char c : word) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  quoted += "'";
  return quoted;
}

}  // namespace ostrel::service
