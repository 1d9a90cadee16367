#include "platform/service/ScriptRunner.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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

int runShellScript(const std::string& script, const std::vector<EnvVar>& extra, const std::string& errorFile) {
  const std::filesystem::path parent = std::filesystem::path(script).parent_path();
  const std::string folder = parent.empty() ? std::filesystem::path(".").string() : parent.string();

  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (!errorFile.empty())
    posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, errorFile.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addchdir_np(&setup.actions, folder.c_str());

  std::vector<std::string> args = {"/bin/sh", script};
  std::vector<std::string> env = childEnvironment(extra);
  std::vector<char*> argv = pointers(args);
  std::vector<char*> envp = pointers(env);

  pid_t pid = 0;
  if (::posix_spawn(&pid, "/bin/sh", &setup.actions, &setup.attr, argv.data(), envp.data()) != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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
