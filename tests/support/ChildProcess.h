#pragma once
// Runs a program as a child process and collects its exit code and output.

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::test {

struct ChildResult {
  int exitCode = -1;   // -1 when the child did not exit normally
  std::string output;  // stdout and stderr, interleaved
};

// Runs argv[0] (looked up in PATH) with the arguments argv[1..], with this
// process's environment changed by `environment`: a value sets the
// variable, nullopt removes it. Waits for the child to end.
ChildResult runChild(const std::vector<std::string>& argv,
                     const std::map<std::string, std::optional<std::string>>& environment = {});

}  // namespace ostrel::test
