/*
 * Formats benchmark results as TABLE lines and provides the unit and goal texts those lines use.
 * Paired rows take each side's median wall or CPU time as value and baseline. Their ratio is the
 * median of the per-round ratios, so it can differ from value divided by baseline. Memory rows
 * hold a value to a fixed bound instead.
 */
#include "bench/common/TableRow.h"

#include <cstdio>
#include <iostream>
#include <utility>
#include <vector>

namespace ostrel::bench {

void printTableRow(const TableRow& row) {
  char ratio[64];
  // With a spread the ratio reads "0.92 (0.85..1.04)", otherwise only "0.92".
  if (row.ratioSpread)
    std::snprintf(ratio, sizeof ratio, "%.2f (%.2f..%.2f)", row.ratio, row.ratioSpread->low, row.ratioSpread->high);
  else
    std::snprintf(ratio, sizeof ratio, "%.2f", row.ratio);
  // std::endl flushes, so each line is written out at once.
  std::cout << "TABLE|" << row.benchmark << '|' << row.figure << '|' << row.value << '|' << row.baseline << '|'
            << ratio << '|' << row.goal << '|' << (row.met ? "met" : "MISSED") << std::endl;
}

std::string withUnit(double value, const char* unit, int digits) {
  char text[64];
  // %.* takes the number of decimals from `digits`, so withUnit(72.84, "ms") gives "72.8 ms".
  std::snprintf(text, sizeof text, "%.*f %s", digits, value, unit);
  return text;
}

std::string durationText(double seconds) {
  // 0.0000385 s gives "38.5 us", 0.0728 s gives "72.8 ms", and 1.449 s gives "1.45 s" with two
  // decimals.
  if (seconds < 1e-3) return withUnit(seconds * 1e6, "us");
  if (seconds < 1) return withUnit(seconds * 1e3, "ms");
  return withUnit(seconds, "s", 2);
}

std::string ratioGoal(const char* comparison, double ratio) {
  char text[32];
  std::snprintf(text, sizeof text, "%s %.2fx", comparison, ratio);
  return text;
}

namespace {

// A row of paired rounds whose figure is the median of `values` of each
// side and whose ratio is `ratio`, held to at most `most`.
TableRow pairedRow(std::string benchmark, std::string figure, const std::vector<double>& ours,
                   const std::vector<double>& baseline, const std::string& baselineName, const Spread& ratio,
                   double most) {
  TableRow row;
  row.benchmark = std::move(benchmark);
  row.figure = std::move(figure);
  row.value = durationText(spreadOf(ours).median);
  row.baseline = durationText(spreadOf(baseline).median) + " (" + baselineName + ")";
  row.ratio = ratio.median;
  row.ratioSpread = ratio;
  row.goal = ratioGoal("<=", most);
  // The goal is inclusive: a ratio of exactly `most` counts as met.
  row.met = row.ratio <= most;
  return row;
}

}  // namespace

TableRow pairedTimeRow(std::string benchmark, std::string figure, const Side& ours, const Side& baseline,
                       double most) {
  return pairedRow(std::move(benchmark), std::move(figure), ours.walls(), baseline.walls(), baseline.name,
                   wallRatio(ours, baseline), most);
}

TableRow pairedCpuRow(std::string benchmark, std::string figure, const Side& ours, const Side& baseline,
                      double most) {
  return pairedRow(std::move(benchmark), std::move(figure), ours.cpus(), baseline.cpus(), baseline.name,
                   cpuRatio(ours, baseline), most);
}

TableRow memoryBoundRow(std::string benchmark, const std::string& figure, double megabytes, double boundMegabytes) {
  TableRow row;
  row.benchmark = std::move(benchmark);
  row.figure = figure + " (baseline: the bound)";
  row.value = withUnit(megabytes, "MB");
  row.baseline = withUnit(boundMegabytes, "MB", 0) + " (bound)";
  // For example, 40 MB against a 64 MB bound gives a ratio of 0.63, and the row is met because the
  // comparison is strict.
  row.ratio = megabytes / boundMegabytes;
  row.goal = "< " + withUnit(boundMegabytes, "MB", 0);
  row.met = megabytes < boundMegabytes;
  return row;
}

}  // namespace ostrel::bench
