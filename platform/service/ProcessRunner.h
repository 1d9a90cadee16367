#pragma once
// Running a helper program and collecting what it printed.
//
// The service host only ever starts short tools (systemctl), so the child's
// standard output and standard error are merged into one text and the call
// waits for the child to end.

#include <string>
#include <vector>

namespace ostrel::service {

struct ProcessResult {
  // The child's exit code; -1 when it could not be started or did not end
  // normally (killed by a signal).
  int exitCode = -1;
  // Standard output and standard error, merged in the order written; when
  // the program could not be started, the reason.
  std::string output;
};

// Starts argv[0] (looked up on PATH when it has no '/') with the arguments
// argv[1..], waits for it to end and returns its exit code and output. The
// child starts with an empty signal mask and default signal actions, so a
// process that blocks its control signals (SignalWatcher) does not pass that
// on. Standard input is /dev/null.
ProcessResult runProcess(const std::vector<std::string>& argv);

}  // namespace ostrel::service
