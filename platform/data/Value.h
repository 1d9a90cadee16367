#pragma once
// A single database value as it moves between Firebird, datasets, data
// packets and the wire: null, integers, floating and scaled numbers, UTF-8
// text, dates and times, and raw bytes (blobs, memo contents).

#include <compare>
#include <cstdint>
#include <string>
#include <variant>

namespace ostrel::data {

struct Date {
  int year = 1899;
  int month = 12;
  int day = 30;
  auto operator<=>(const Date&) const = default;
};

struct Time {
  int hour = 0;
  int minute = 0;
  int second = 0;
  int fraction = 0;  // ten-thousandths of a second, as Firebird keeps them
  auto operator<=>(const Time&) const = default;
};

struct Timestamp {
  Date date;
  Time time;
  auto operator<=>(const Timestamp&) const = default;
};

// A scaled decimal: value = unscaled * 10^scale (scale <= 0, as in Firebird).
struct Numeric {
  std::int64_t unscaled = 0;
  int scale = 0;
  bool operator==(const Numeric&) const = default;
};

// Raw bytes, kept apart from text so that a blob is never mistaken for it:
// blobs, memo contents, OCTETS columns and text that is not UTF-8.
struct Bytes {
  std::string data;
  bool operator==(const Bytes&) const = default;
};

struct Null {
  bool operator==(const Null&) const = default;
};

using Value = std::variant<Null, bool, std::int32_t, std::int64_t, double, Numeric,
                           std::string, Date, Time, Timestamp, Bytes>;

inline bool isNull(const Value& v) { return std::holds_alternative<Null>(v); }

// Text of a value in a fixed, locale-free form: integers in decimal, doubles
// in their shortest round-trip form, numerics exactly, dates as yyyy-mm-dd,
// times as hh:mm:ss (with .ffff when a fraction is present), timestamps as
// date and time joined by a space, booleans as "True"/"False", text and bytes
// as they stand; null gives an empty text.
std::string valueToText(const Value& v);

// Decimal text of a scaled number, e.g. {12345, -2} -> "123.45".
std::string numericToText(const Numeric& n);

}  // namespace ostrel::data
