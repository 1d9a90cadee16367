#pragma once
// Running a generated shell command and waiting for it, the way the server
// runs its backup and restore tools.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::service {

struct EnvVar {
  std::string name;
  std::string value;
};

struct ShellResult {
  // The exit code; -1 when the shell could not be started or was ended by
  // a signal.
  int exitCode = -1;
  // The command ran past its time limit and was killed.
  bool timedOut = false;
  // Standard output and standard error, merged in the order written, at
  // most kMaxShellOutput bytes of it.
  std::string output;
};
inline constexpr std::size_t kMaxShellOutput = 64 * 1024;

// Runs `command` with `/bin/sh -c` in `workingFolder` and this process's
// environment, in which `extra` adds or replaces variables (so a secret
// reaches the command's programs without appearing in the command or a
// script). The command is handed over in memory, so no file that someone
// else could change in between is read. Standard input is /dev/null. Waits
// for the end; with a `timeLimit` above zero, a command still running after
// it is killed (SIGKILL to the shell's process group, so the programs it
// started go too) and the result says timedOut. The shell is killed (SIGKILL) when the
// thread that started it ends, and so when this process ends, a kill
// included; a command that starts its program with "exec" makes the program that
// process, so it ends with the server too.
ShellResult runShellCommand(const std::string& command, const std::string& workingFolder,
                            const std::vector<EnvVar>& extra = {},
                            std::chrono::milliseconds timeLimit = std::chrono::milliseconds::zero());

// `word` as one word of a POSIX shell command, between single quotes (every
// character but the single quote stands for itself there), so that no
// character of a path can change what the script does.
std::string shellQuote(std::string_view word);

}  // namespace ostrel::service
