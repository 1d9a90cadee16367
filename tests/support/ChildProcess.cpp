/*
 * Builds the child's environment from this process's own, launches argv through the platform
 * launcher and waits for it to end. A launch that never started becomes an exception; any other
 * outcome, a failing exit included, is returned to the caller.
 */
#include "tests/support/ChildProcess.h"

#include <stdexcept>

#include "platform/process/Launcher.h"

namespace ostrel::test {

ChildResult runChild(const std::vector<std::string>& argv,
                     const std::map<std::string, std::optional<std::string>>& environment) {
  std::vector<std::string> changes;
  for (const auto& [name, value] : environment)
    if (value) changes.push_back(name + "=" + *value);
  std::vector<std::string> env = process::environmentWith(changes);
  // Variables mapped to nullopt are removed here by name, which is the text before the first '='
  // of each entry.
  std::erase_if(env, [&](const std::string& entry) {
    const auto change = environment.find(entry.substr(0, entry.find('=')));
    return change != environment.end() && !change->second;
  });
  process::Launch launch;
  launch.argv = argv;
  launch.environment = std::move(env);
  const process::Finished finished = process::run(std::move(launch));
  // A negative exit code with output starting "cannot start " marks a program that never ran.
  if (finished.exitCode < 0 && finished.output.starts_with("cannot start "))
    throw std::runtime_error(finished.output);
  return ChildResult{finished.exitCode, finished.output};
}

}  // namespace ostrel::test
