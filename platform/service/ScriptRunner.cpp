#include "platform/service/ScriptRunner.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/service/SpawnSetup.h"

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
                            const std::vector<EnvVar>& extra) {
  ShellResult result;
  const std::string folder = workingFolder.empty() ? std::filesystem::path(".").string() : workingFolder;
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return result;

  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, pipeFds[1], STDERR_FILENO);
  posix_spawn_file_actions_addchdir_np(&setup.actions, folder.c_str());

  std::vector<std::string> args = {"/bin/sh", "-c", command};
  std::vector<std::string> env = childEnvironment(extra);
  std::vector<char*> argv = pointers(args);
  std::vector<char*> envp = pointers(env);

  pid_t pid = 0;
  const int spawnError = ::posix_spawn(&pid, "/bin/sh", &setup.actions, &setup.attr, argv.data(), envp.data());
  ::close(pipeFds[1]);  // the child holds its own copy; EOF comes when it ends
  if (spawnError != 0) {
    ::close(pipeFds[0]);
    return result;
  }
  char buffer[4096];
  for (;;) {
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
