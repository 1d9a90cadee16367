#pragma once
// Runs `work(p)` in `processes` forked children that all start at once
// (they wait on a pipe the parent closes), then waits for them. Returns
// how many children failed: `work` returned false, threw, or the child
// did not exit normally. For tests of what several processes sharing one
// file keep.

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <vector>

namespace ostrel::test {

inline int runProcessesAtOnce(int processes, const std::function<bool(int)>& work) {
  int gate[2];
  if (::pipe(gate) != 0) return processes;
  std::vector<pid_t> children;
  int failed = 0;
  for (int p = 0; p < processes; ++p) {
    const pid_t child = ::fork();
    if (child < 0) {
      ++failed;
      continue;
    }
    if (child == 0) {
      ::close(gate[1]);
      char byte;
      (void)::read(gate[0], &byte, 1);  // returns once the parent closes its end: all start together
      bool ok = false;
      try {
        ok = work(p);
      } catch (...) {
      }
      ::_exit(ok ? 0 : 1);
    }
    children.push_back(child);
  }
  ::close(gate[0]);
  ::close(gate[1]);
  for (const pid_t child : children) {
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
  }
  return failed;
}

}  // namespace ostrel::test
