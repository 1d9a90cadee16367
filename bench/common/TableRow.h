#pragma once
// One row of the project's benchmark table. Every benchmark prints, after
// its own detailed output, one such line per headline figure; scripts/bench
// collects these lines from all benchmarks into one table.
//
// The line reads
//   TABLE|<benchmark>|<figure>|<value>|<baseline>|<ratio>|<goal>|<verdict>
// where value and baseline carry their unit ("72.8 ms"), ratio is
// value/baseline printed with two decimals, goal is a short text
// ("<= 1.20x", "<= 100 MB"), and verdict is "met" or "MISSED".

#include <string>

namespace ostrel::bench {

struct TableRow {
  std::string benchmark;  // e.g. "files"
  std::string figure;     // e.g. "bundle of 1,000 files, wall"
  std::string value;      // e.g. "72.8 ms"
  std::string baseline;   // e.g. "68.9 ms (libzip alone)"
  double ratio = 0;       // value / baseline
  std::string goal;       // e.g. "<= 1.20x"
  bool met = false;
};

// Prints the row on standard output as one line (see above) and flushes.
void printTableRow(const TableRow& row);

// "72.8 ms", "1.45 s", "395 KB": a number with a unit and `digits` decimals.
std::string withUnit(double value, const char* unit, int digits = 1);

}  // namespace ostrel::bench
