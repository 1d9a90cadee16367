/*
 * Formats timestamps and quotes SQL text with explicit snprintf formats and a thread-local-safe
 * time conversion, reading no shared format state.
 */
#include "server/core/TextRoutines.h"

#include <time.h>

#include <cstdio>

namespace ostrel::methods {

std::string FormatDateMDY(const data::Timestamp& value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%d/%02d/%04d", value.date.month, value.date.day, value.date.year);
  return buffer;
}

std::string FormatTimeHM(const data::Timestamp& value) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%02d:%02d", value.time.hour, value.time.minute);
  return buffer;
}

data::Timestamp NowLocal() {
  timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // localtime_r fills a tm owned by the caller, so concurrent callers never share localtime's
  // static result.
  tm local {};
  ::localtime_r(&now.tv_sec, &local);
  data::Timestamp ts;
  ts.date = {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday};
  // The last time field holds the nanoseconds in units of 100 µs, from 0 to 9999: 123456789 ns
  // becomes 1234.
  ts.time = {local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(now.tv_nsec / 100'000)};
  return ts;
}

std::string QuoteSqlText(const std::string& text) {
  std::string quoted;
  quoted.reserve(text.size());
  for (char c : text) {
    quoted += c;
    // Each quote is written twice, so it's becomes it''s; the result carries no enclosing quotes.
    if (c == '\'') quoted += '\'';
  }
  return quoted;
}

}  // namespace ostrel::methods
