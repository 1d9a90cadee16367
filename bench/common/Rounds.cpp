// Timing, statistics and CPU placement shared by the benchmarks.

#include "bench/common/Rounds.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <iterator>
#include <sstream>
#include <thread>

namespace ostrel::bench {

namespace {

// tv_usec counts microseconds, so 1 s and 250000 µs give 1.25.
double secondsOf(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

// Sets only the calling thread's affinity. When the call fails, the thread stays where it was.
void pinTo(const cpu_set_t& set) { ::pthread_setaffinity_np(::pthread_self(), sizeof set, &set); }

}  // namespace

double processCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return secondsOf(usage.ru_utime) + secondsOf(usage.ru_stime);
}

double childrenCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  // RUSAGE_CHILDREN covers only children that have ended and been waited for.
  return secondsOf(usage.ru_utime) + secondsOf(usage.ru_stime);
}

double threadCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  // Adds nanoseconds at 1e-9 each, so 2 s and 500000000 ns give 2.5.
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// utime + stime of /proc/PID/stat: the whole process, threads that have
// ended included (a server's connection threads end with their sessions),
// in clock ticks.
double cpuSecondsOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name, field 2, is in parentheses and may hold spaces.
  const auto close = text.rfind(')');
  // A process that cannot be read gives empty text with no ')', and so 0.
  if (close == std::string::npos) return 0;
  // The text after ") " starts at field 3, the state, which is how the loop numbers it.
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  // utime, stime, then cutime and cstime: its own time and that of the
  // children it has waited for (a server's gbak, say).
  unsigned long long ticks = 0;
  for (int index = 3; fields >> field; ++index) {
    // Fields 14 to 17 are summed. For example, 200 + 40 + 10 + 0 = 250 ticks, which at 100 ticks
    // per second is 2.5 s.
    if (index >= 14) ticks += std::stoull(field);
    if (index == 17) break;
  }
  return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

Spread spreadOf(std::vector<double> values) {
  if (values.empty()) return {};
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  // For example, {3, 1, 2, 4} sorts to 1, 2, 3, 4, giving median 2.5, low 1 and high 4. An odd
  // count takes the middle value.
  const double median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return {median, values.front(), values.back()};
}

std::vector<double> Side::walls() const {
  std::vector<double> v;
  for (const auto& s : samples) v.push_back(s.wall);
  return v;
}

std::vector<double> Side::cpus() const {
  std::vector<double> v;
  for (const auto& s : samples) v.push_back(s.cpu);
  return v;
}

void printSide(const Side& side, double work, const char* unit) {
  const Spread w = spreadOf(side.walls()), c = spreadOf(side.cpus());
  std::printf("  %-30s wall %.3f s (%.3f..%.3f), CPU %.3f s (%.3f..%.3f)", side.name.c_str(), w.median, w.low,
              w.high, c.median, c.low, c.high);
  if (work > 0 && unit != nullptr) {
    std::vector<double> rates;
    // A zero wall time gives a rate of 0 instead of a division by zero.
    for (const auto& s : side.samples) rates.push_back(s.wall > 0 ? work / s.wall : 0);
    const Spread r = spreadOf(rates);
    std::printf(", %.0f %s (%.0f..%.0f)", r.median, unit, r.low, r.high);
  }
  std::printf("  [%zu rounds]\n", side.samples.size());
}

Spread wallRatio(const Side& a, const Side& b) {
  std::vector<double> wall;
  // Rounds are paired by index and the loop stops at the shorter side. Rounds where b's time is 0
  // are dropped, so the spread may cover fewer rounds.
  for (std::size_t i = 0; i < a.samples.size() && i < b.samples.size(); ++i) {
    if (b.samples[i].wall > 0) wall.push_back(a.samples[i].wall / b.samples[i].wall);
  }
  return spreadOf(wall);
}

Spread cpuRatio(const Side& a, const Side& b) {
  std::vector<double> cpu;
  for (std::size_t i = 0; i < a.samples.size() && i < b.samples.size(); ++i) {
    if (b.samples[i].cpu > 0) cpu.push_back(a.samples[i].cpu / b.samples[i].cpu);
  }
  return spreadOf(cpu);
}

void printRatio(const Side& a, const Side& b) {
  const Spread w = wallRatio(a, b), c = cpuRatio(a, b);
  std::printf("  ratio %s / %s: wall %.2fx (%.2f..%.2f), CPU %.2fx (%.2f..%.2f)\n", a.name.c_str(), b.name.c_str(),
              w.median, w.low, w.high, c.median, c.low, c.high);
}

void printRound(int round, bool aFirst, const Side& a, const Side& b) {
  // back() needs each side to hold at least one sample; alternate pushes both before it prints.
  const Sample& x = a.samples.back();
  const Sample& y = b.samples.back();
  std::printf("  round %d (%s first): %s %.3f s wall %.3f s CPU; %s %.3f s wall %.3f s CPU; ratio %.2f\n", round,
              (aFirst ? a : b).name.c_str(), a.name.c_str(), x.wall, x.cpu, b.name.c_str(), y.wall, y.cpu,
              y.wall > 0 ? x.wall / y.wall : 0.0);
}

CpuPlacement::CpuPlacement() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  // When the affinity cannot be read, nothing is pinned and cpus_ stays 1.
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
  std::vector<int> usable;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &allowed)) usable.push_back(cpu);
  cpus_ = static_cast<int>(usable.size());
  if (cpus_ < 4) return;
  // Two CPUs apart from CPU 0, where interrupts tend to land, and from each
  // other by half the set, so that they are not siblings of one core.
  clientCpu_ = usable[1];
  // For example, usable CPUs 0 to 7 give client CPU 1 and server CPU 5. Usable {0, 2, 4, 6} give
  // client 2 and server 6.
  serverCpu_ = usable[1 + cpus_ / 2];
  pinned_ = true;
}

void CpuPlacement::server() const {
  if (!pinned_) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(serverCpu_, &set);
  pinTo(set);
}

void CpuPlacement::client() const {
  if (!pinned_) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(clientCpu_, &set);
  pinTo(set);
}

void CpuPlacement::release() const {
  if (!pinned_) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  // Sets every bit up to CPU_SETSIZE rather than restoring the mask found at construction.
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) CPU_SET(cpu, &set);
  pinTo(set);
}

std::string CpuPlacement::describe() const {
  if (!pinned_)
    return "threads not pinned (" + std::to_string(cpus_) + " CPUs; pinning needs at least 4): figures vary with "
           "thread placement";
  return "server threads pinned to CPU " + std::to_string(serverCpu_) + ", client threads to CPU " +
         std::to_string(clientCpu_) + " (of " + std::to_string(cpus_) + ")";
}

long statusKbOf(pid_t pid, const char* field) {
  // pid 0 reads this process's own status file.
  std::ifstream status(pid == 0 ? std::string("/proc/self/status") : "/proc/" + std::to_string(pid) + "/status");
  const std::string prefix = std::string(field) + ":";
  std::string line;
  while (std::getline(status, line)) {
    // Matches the prefix only at the start of a line. stol skips the spaces and stops at " kB", so
    // "VmRSS:   12345 kB" gives 12345.
    if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
  }
  return -1;
}

}  // namespace ostrel::bench
