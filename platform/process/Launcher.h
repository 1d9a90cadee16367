#pragma once
// Starting a child process, the one way for the whole tree (the server's
// tools, the account engines, scripts, the monitor's scripts, the tests).
//
// A child started here holds nothing of its parent but what it is given:
// - descriptors: standard input, output and error as asked (/dev/null by
//   default); every other descriptor is closed at execve, whether or not it
//   was opened close-on-exec (listening sockets, clients' connections,
//   database files);
// - signals: every action back to its default and an empty signal mask, so
//   a parent that blocks or ignores signals does not pass that on;
// - it ends (SIGKILL) when the thread that started it ends, and so when the
//   parent ends, a kill included, unless it is started detached;
// - it is reaped: run() and wait() collect its status; a detached child is
//   handed to init at once.
// Only async-signal-safe calls happen between fork and execve, so any
// thread of a many-threaded process may start one.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::process {

struct Launch {
  // The program and its arguments; argv[0] is looked up on PATH when it
  // holds no '/'.
  std::vector<std::string> argv;
  // The child's whole environment as "NAME=value" entries; this process's
  // environment when unset.
  std::optional<std::vector<std::string>> environment;
  // The child's working folder; this process's when empty.
  std::string workingFolder;
  // Descriptors of this process that become the child's standard input,
  // output and error; -1 is /dev/null.
  int input = -1;
  int output = -1;
  int error = -1;
  // The child leads a process group of its own (a kill of the group ends
  // what it starts too).
  bool ownProcessGroup = false;
  // The child outlives this process and is never waited for.
  bool detached = false;
  // Runs in the child after its descriptors and signals are set, just
  // before execve; must be async-signal-safe. Returning false ends the
  // child with exit code 126.
  std::function<bool()> inChild;
};

struct Started {
  // The child's process id; -1 when it could not be started, 0 for a
  // detached child.
  pid_t pid = -1;
  // Why it could not be started; empty when it was.
  std::string problem;
};

// Starts the child and returns once it runs the program (or could not).
Started start(const Launch& launch);

// Waits for the child `pid` to end and returns its exit code; -1 when it
// was ended by a signal or cannot be waited for.
int wait(pid_t pid);

struct Finished {
  // The exit code; -1 when the child could not be started or was ended by
  // a signal.
  int exitCode = -1;
  // Whether it was killed for running past its time limit.
  bool timedOut = false;
  // Standard output and standard error, merged in the order written, at
  // most `outputLimit` bytes of it (the rest is read and dropped); when the
  // child could not be started, the reason.
  std::string output;
};

// Starts the child with standard output and error going into one pipe
// (launch.output and launch.error are ignored), collects what it writes
// and waits for it to end. With a `timeLimit` above zero, a child still
// running after it is killed (SIGKILL), with its process group when it
// leads one (launch.ownProcessGroup), and the result says timedOut.
Finished run(Launch launch, std::size_t outputLimit = static_cast<std::size_t>(-1),
             std::chrono::milliseconds timeLimit = std::chrono::milliseconds::zero());

// This process's environment as "NAME=value" entries, with `changes` set
// (replacing an entry of the same name) in order.
std::vector<std::string> environmentWith(const std::vector<std::string>& changes);

}  // namespace ostrel::process
