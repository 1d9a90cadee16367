#include "platform/service/ScriptRunner.h"

#include <filesystem>
#include <system_error>

#include "platform/process/Launcher.h"

namespace ostrel::service {

ShellResult runShellCommand(const std::string& command, const std::string& workingFolder,
                            const std::vector<EnvVar>& extra, std::chrono::milliseconds timeLimit) {
  ShellResult result;
  const std::string folder = workingFolder.empty() ? std::filesystem::path(".").string() : workingFolder;
  // A working folder that is missing is a command that cannot run.
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) return result;
  std::vector<std::string> changes;
  for (const EnvVar& var : extra) changes.push_back(var.name + "=" + var.value);
  process::Launch launch;
  launch.argv = {"/bin/sh", "-c", command};
  launch.environment = process::environmentWith(changes);
  launch.workingFolder = folder;
  // A group of its own, so that a time limit ends every program it runs.
  launch.ownProcessGroup = true;
  const process::Finished finished = process::run(std::move(launch), kMaxShellOutput, timeLimit);
  result.exitCode = finished.exitCode;
  result.output = finished.output;
  result.timedOut = finished.timedOut;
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
