#include "bench/common/TableRow.h"

#include <cstdio>
#include <iostream>

namespace ostrel::bench {

void printTableRow(const TableRow& row) {
  char ratio[32];
  std::snprintf(ratio, sizeof ratio, "%.2f", row.ratio);
  std::cout << "TABLE|" << row.benchmark << '|' << row.figure << '|' << row.value << '|' << row.baseline << '|'
            << ratio << '|' << row.goal << '|' << (row.met ? "met" : "MISSED") << std::endl;
}

std::string withUnit(double value, const char* unit, int digits) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f %s", digits, value, unit);
  return text;
}

}  // namespace ostrel::bench
