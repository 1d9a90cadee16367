/*
 * Turns each alternative of a Value into fixed, locale-free text through one std::visit visitor,
 * with small helpers that format dates, times and scaled numbers.
 */
#include "platform/data/Value.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>

namespace ostrel::data {

namespace {

std::string twoDigits(int v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d", v);
  return buf;
}

std::string dateText(const Date& d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", d.year, d.month, d.day);
  return buf;
}

std::string timeText(const Time& t) {
  std::string s = twoDigits(t.hour) + ":" + twoDigits(t.minute) + ":" + twoDigits(t.second);
  if (t.fraction != 0) {
    char buf[16];
    // The fraction counts ten-thousandths, so it is padded to four digits: 5 gives ".0005" and
    // 1234 gives ".1234".
    std::snprintf(buf, sizeof buf, ".%04d", t.fraction);
    s += buf;
  }
  return s;
}

}  // namespace

std::string numericToText(const Numeric& n) {
  if (n.scale >= 0) {
    std::string s = std::to_string(n.unscaled);
    // A non-negative scale only appends zeros, e.g. {12, 2} gives "1200"; a zero value stays "0"
    // rather than "000".
    if (n.unscaled != 0) s.append(static_cast<std::size_t>(n.scale), '0');
    return s;
  }
  const bool negative = n.unscaled < 0;
  // Work on the magnitude as unsigned so that INT64_MIN is handled.
  std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(n.unscaled)
                                     : static_cast<std::uint64_t>(n.unscaled);
  std::string digits = std::to_string(magnitude);
  const std::size_t places = static_cast<std::size_t>(-n.scale);
  // Pads so at least one digit comes before the point: {5, -3} has digits "5" and three places,
  // becomes "0005", then "0.005".
  if (digits.size() <= places) digits.insert(0, places - digits.size() + 1, '0');
  digits.insert(digits.size() - places, ".");
  return negative ? "-" + digits : digits;
}

std::string valueToText(const Value& v) {
  struct Visitor {
    std::string operator()(const Null&) const { return {}; }
    std::string operator()(bool b) const { return b ? "True" : "False"; }
    std::string operator()(std::int32_t i) const { return std::to_string(i); }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const {
      char buf[64];
      // to_chars without a format gives the shortest text that reads back as the same double,
      // whatever the locale.
      auto res = std::to_chars(buf, buf + sizeof buf, d);
      return std::string(buf, res.ptr);
    }
    std::string operator()(const Numeric& n) const { return numericToText(n); }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(const Date& d) const { return dateText(d); }
    std::string operator()(const Time& t) const { return timeText(t); }
    std::string operator()(const Timestamp& ts) const {
      return dateText(ts.date) + " " + timeText(ts.time);
    }
    std::string operator()(const Bytes& b) const { return b.data; }
  };
  return std::visit(Visitor{}, v);
}

}  // namespace ostrel::data
