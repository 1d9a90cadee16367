#pragma once
// One row of the project's benchmark table. Every benchmark prints, after
// its own detailed output, one such line per headline figure; scripts/bench
// collects these lines from all benchmarks into one table.
//
// The line reads
//   TABLE|<benchmark>|<figure>|<value>|<baseline>|<ratio>|<goal>|<verdict>
// where value and baseline carry their unit ("72.8 ms"), ratio is
// value/baseline printed with two decimals (for two sides timed in paired
// rounds, the median of the per-round ratios followed by their lowest and
// highest in parentheses), goal is a short text
// ("<= 1.20x", "<= 100 MB"), and verdict is "met" or "MISSED".
//
// A figure held against a bound rather than a measured baseline (a memory
// ceiling, a rate to reach) names the bound as its baseline and says so in
// the figure's name.

#include <optional>
#include <string>

#include "bench/common/Rounds.h"

namespace ostrel::bench {

struct TableRow {
  std::string benchmark;  // e.g. "files"
  std::string figure;     // e.g. "bundle of 1,000 files, wall"
  std::string value;      // e.g. "72.8 ms"
  std::string baseline;   // e.g. "68.9 ms (libzip alone)"
  double ratio = 0;       // value / baseline
  std::string goal;       // e.g. "<= 1.20x"
  bool met = false;
  // The lowest and highest of the per-round ratios, printed after the
  // ratio as "0.92 (0.85..1.04)", for a ratio that is a median of rounds.
  std::optional<Spread> ratioSpread;
};

// Prints the row on standard output as one line (see above) and flushes.
void printTableRow(const TableRow& row);

// "72.8 ms", "1.45 s", "395 KB": a number with a unit and `digits` decimals.
std::string withUnit(double value, const char* unit, int digits = 1);

// "38.5 us", "72.8 ms", "1.45 s": a duration in the unit that suits it.
std::string durationText(double seconds);

// "<= 1.30x", ">= 0.50x": a goal on the ratio.
std::string ratioGoal(const char* comparison, double ratio);

// The row of two sides timed in paired rounds: value and baseline are the
// median wall times (the baseline followed by its side's name), ratio the
// median of the per-round wall ratios, met when that ratio is at most
// `most`.
TableRow pairedTimeRow(std::string benchmark, std::string figure, const Side& ours, const Side& baseline,
                       double most);

// The same for CPU time (user and system, see Rounds.h): median CPU times,
// the median of the per-round CPU ratios, met when at most `most`. For a
// side that runs on more threads than its baseline, where wall time hides
// the extra work.
TableRow pairedCpuRow(std::string benchmark, std::string figure, const Side& ours, const Side& baseline,
                      double most);

// The row of a memory figure held to a bound: "<figure> (baseline: the
// bound)", the value and bound in MB, met when the value is below it.
TableRow memoryBoundRow(std::string benchmark, const std::string& figure, double megabytes, double boundMegabytes);

}  // namespace ostrel::bench
