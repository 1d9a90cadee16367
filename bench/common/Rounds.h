#pragma once
// How every benchmark times its work: wall time and CPU time per run,
// several rounds with the two sides of a comparison taking turns at going
// first, and the median with its spread (lowest to highest) printed for
// each side and for the ratio of the two.
//
// CPU time is user plus system time: this process's, its children's that
// ended and were waited for during the run (a gbak, say), and, for a side
// whose work runs partly in a child process that outlives the run (a
// server started for the benchmark), that child's and its own waited-for
// children's, read from /proc/PID/stat (clock ticks: 10 ms).

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace ostrel::bench {

// CPU time of this process (getrusage RUSAGE_SELF), of its waited-for
// children (RUSAGE_CHILDREN), of the calling thread, and of a running
// process by id (0 when it cannot be read).
double processCpuSeconds();
double childrenCpuSeconds();
double threadCpuSeconds();
double cpuSecondsOf(pid_t pid);

// A field of /proc/PID/status counted in kB or as a number ("VmRSS",
// "VmHWM", "Threads"); pid 0 is this process. -1 when it cannot be read.
long statusKbOf(pid_t pid, const char* field);
inline long statusKb(const char* field) { return statusKbOf(0, field); }

// One run of a side: its wall time and the CPU time spent meanwhile.
struct Sample {
  double wall = 0;
  double cpu = 0;
};

// Runs `work` once; CPU time is this process's and its waited-for
// children's, plus `other`'s when it is a process id.
template <class Work>
Sample measure(Work&& work, pid_t other = 0) {
  const double cpu0 = processCpuSeconds() + childrenCpuSeconds() + (other > 0 ? cpuSecondsOf(other) : 0);
  const auto t0 = std::chrono::steady_clock::now();
  work();
  Sample s;
  s.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  s.cpu = processCpuSeconds() + childrenCpuSeconds() + (other > 0 ? cpuSecondsOf(other) : 0) - cpu0;
  return s;
}

// The median of a set of figures and its spread.
struct Spread {
  double median = 0, low = 0, high = 0;
};
Spread spreadOf(std::vector<double> values);

// The samples of one side over all rounds.
struct Side {
  std::string name;
  std::vector<Sample> samples;
  std::vector<double> walls() const;
  std::vector<double> cpus() const;
};

// Prints one side: wall and CPU median (spread) in seconds, and, when
// `work` is given, the median rate work/wall in `unit` (e.g. "rows/s").
void printSide(const Side& side, double work = 0, const char* unit = nullptr);

// The per-round ratios a/b of wall time: median (spread).
Spread wallRatio(const Side& a, const Side& b);

// The per-round ratios a/b of CPU time: median (spread).
Spread cpuRatio(const Side& a, const Side& b);

// Prints the per-round ratios a/b of wall and of CPU time: median (spread).
void printRatio(const Side& a, const Side& b);

// One round's line: both sides' wall and CPU and the wall ratio.
void printRound(int round, bool aFirst, const Side& a, const Side& b);

// Runs `rounds` rounds of two sides, each a callable returning a Sample;
// odd rounds run a first, even rounds b first. Each round is printed as
// it ends (when `printRounds`).
template <class A, class B>
std::pair<Side, Side> alternate(int rounds, std::string nameA, A&& a, std::string nameB, B&& b,
                                bool printRounds = true) {
  Side sa{std::move(nameA), {}}, sb{std::move(nameB), {}};
  for (int round = 1; round <= rounds; ++round) {
    Sample x, y;
    if (round % 2 == 1) {
      x = a();
      y = b();
    } else {
      y = b();
      x = a();
    }
    sa.samples.push_back(x);
    sb.samples.push_back(y);
    if (printRounds) printRound(round, round % 2 == 1, sa, sb);
  }
  return {std::move(sa), std::move(sb)};
}

// The rounds a benchmark runs unless told otherwise.
inline constexpr int kDefaultRounds = 5;

// Fixed CPUs for the two ends of a loopback measurement, so that figures do
// not depend on where the scheduler happens to place threads. Pinning is
// used only on machines with at least 4 CPUs; `describe()` says what was
// done, for the benchmark's output.
class CpuPlacement {
 public:
  CpuPlacement();
  bool pinned() const { return pinned_; }
  // Pins the calling thread (and so every thread it starts afterwards) to
  // the server's CPU, or to the client's.
  void server() const;
  void client() const;
  // Lets the calling thread run anywhere again.
  void release() const;
  std::string describe() const;

 private:
  int cpus_ = 1;
  bool pinned_ = false;
  int serverCpu_ = -1, clientCpu_ = -1;
};

}  // namespace ostrel::bench
