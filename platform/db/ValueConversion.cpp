#include "platform/db/ValueConversion.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "platform/db/DbError.h"
#include "platform/db/ParamList.h"

namespace ostrel::db {

namespace {

std::string trimmed(const std::string& s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// Exact decimal text ("-12.345") as a numeric with the given scale.
std::optional<data::Numeric> parseDecimal(const std::string& text, int scale) {
  std::string s = trimmed(text);
  if (s.empty()) return std::nullopt;
  bool negative = false;
  std::size_t i = 0;
  if (s[0] == '-' || s[0] == '+') {
    negative = s[0] == '-';
    i = 1;
  }
  std::int64_t unscaled = 0;
  int fractionDigits = 0;
  bool inFraction = false, anyDigit = false;
  const int places = -scale;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '.' && !inFraction) {
      inFraction = true;
      continue;
    }
    if (c < '0' || c > '9') return std::nullopt;
    anyDigit = true;
    if (inFraction) {
      if (fractionDigits == places) {
        if (c != '0') return std::nullopt;  // more places than the field keeps
        continue;
      }
      ++fractionDigits;
    }
    if (unscaled > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10) return std::nullopt;
    unscaled = unscaled * 10 + (c - '0');
  }
  if (!anyDigit) return std::nullopt;
  for (; fractionDigits < places; ++fractionDigits) {
    if (unscaled > std::numeric_limits<std::int64_t>::max() / 10) return std::nullopt;
    unscaled *= 10;
  }
  return data::Numeric{negative ? -unscaled : unscaled, scale};
}

std::optional<double> toDouble(const data::Value& v) {
  if (auto d = std::get_if<double>(&v)) return *d;
  if (auto n = std::get_if<data::Numeric>(&v))
    return static_cast<double>(n->unscaled) * std::pow(10.0, n->scale);
  if (auto s = std::get_if<std::string>(&v)) {
    const std::string t = trimmed(*s);
    double d = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
    if (ec == std::errc() && end == t.data() + t.size() && !t.empty()) return d;
    return std::nullopt;
  }
  if (auto i = toInt64(v)) return static_cast<double>(*i);
  return std::nullopt;
}

std::optional<data::Numeric> toNumeric(const data::Value& v, int scale) {
  if (auto s = std::get_if<std::string>(&v)) return parseDecimal(*s, scale);
  if (auto n = std::get_if<data::Numeric>(&v)) return parseDecimal(data::numericToText(*n), scale);
  if (auto d = std::get_if<double>(&v)) {
    const double scaled = std::round(*d * std::pow(10.0, -scale));
    if (!(std::fabs(scaled) < 9.2e18)) return std::nullopt;
    return data::Numeric{static_cast<std::int64_t>(scaled), scale};
  }
  if (auto i = toInt64(v)) return parseDecimal(std::to_string(*i), scale);
  return std::nullopt;
}

bool parseInts(const std::string& s, const char* format, int* a, int* b, int* c, int* d = nullptr) {
  int consumed = 0;
  const int want = d ? 4 : 3;
  const int got = d ? std::sscanf(s.c_str(), format, a, b, c, d, &consumed)
                    : std::sscanf(s.c_str(), format, a, b, c, &consumed);
  return got == want && static_cast<std::size_t>(consumed) == s.size();
}

std::optional<data::Date> toDate(const data::Value& v) {
  if (auto d = std::get_if<data::Date>(&v)) return *d;
  if (auto ts = std::get_if<data::Timestamp>(&v)) return ts->date;
  if (auto s = std::get_if<std::string>(&v)) {
    data::Date d;
    const std::string t = trimmed(*s);
    if (parseInts(t, "%d-%d-%d%n", &d.year, &d.month, &d.day)) return d;
  }
  return std::nullopt;
}

std::optional<data::Time> toTime(const data::Value& v) {
  if (auto t = std::get_if<data::Time>(&v)) return *t;
  if (auto ts = std::get_if<data::Timestamp>(&v)) return ts->time;
  if (auto s = std::get_if<std::string>(&v)) {
    data::Time t;
    const std::string x = trimmed(*s);
    if (parseInts(x, "%d:%d:%d.%d%n", &t.hour, &t.minute, &t.second, &t.fraction)) return t;
    t.fraction = 0;
    if (parseInts(x, "%d:%d:%d%n", &t.hour, &t.minute, &t.second)) return t;
  }
  return std::nullopt;
}

std::optional<data::Timestamp> toTimestamp(const data::Value& v) {
  if (auto ts = std::get_if<data::Timestamp>(&v)) return *ts;
  if (auto d = std::get_if<data::Date>(&v)) return data::Timestamp{*d, {}};
  if (auto s = std::get_if<std::string>(&v)) {
    const std::string t = trimmed(*s);
    const auto space = t.find(' ');
    auto date = toDate(data::Value(t.substr(0, space)));
    if (!date) return std::nullopt;
    if (space == std::string::npos) return data::Timestamp{*date, {}};
    auto time = toTime(data::Value(t.substr(space + 1)));
    if (!time) return std::nullopt;
    return data::Timestamp{*date, *time};
  }
  return std::nullopt;
}

[[noreturn]] void cannotConvert(const data::Value& v, const data::FieldDef& def) {
  throw DbError("'" + data::valueToText(v) + "' is not a valid value for field '" + def.name + "'");
}

}  // namespace

std::optional<std::int64_t> toInt64(const data::Value& v) {
  if (auto i = std::get_if<std::int32_t>(&v)) return *i;
  if (auto i = std::get_if<std::int64_t>(&v)) return *i;
  if (auto b = std::get_if<bool>(&v)) return *b ? 1 : 0;
  if (auto d = std::get_if<double>(&v)) {
    if (std::trunc(*d) == *d && std::fabs(*d) < 9.2e18) return static_cast<std::int64_t>(*d);
    return std::nullopt;
  }
  if (auto n = std::get_if<data::Numeric>(&v)) {
    if (auto whole = parseDecimal(data::numericToText(*n), 0)) return whole->unscaled;
    return std::nullopt;
  }
  if (auto s = std::get_if<std::string>(&v)) {
    if (auto whole = parseDecimal(*s, 0)) return whole->unscaled;
  }
  return std::nullopt;
}

data::Value convertForField(const data::Value& value, const data::FieldDef& def) {
  if (data::isNull(value)) return data::Null{};
  switch (def.type) {
    case data::FieldType::SmallInt:
    case data::FieldType::Integer: {
      auto i = toInt64(value);
      const auto low = def.type == data::FieldType::SmallInt ? -32768 : std::numeric_limits<std::int32_t>::min();
      const auto high = def.type == data::FieldType::SmallInt ? 32767 : std::numeric_limits<std::int32_t>::max();
      if (!i || *i < low || *i > high) cannotConvert(value, def);
      return static_cast<std::int32_t>(*i);
    }
    case data::FieldType::BigInt: {
      auto i = toInt64(value);
      if (!i) cannotConvert(value, def);
      return *i;
    }
    case data::FieldType::Float:
    case data::FieldType::Double: {
      auto d = toDouble(value);
      if (!d) cannotConvert(value, def);
      return *d;
    }
    case data::FieldType::Numeric: {
      auto n = toNumeric(value, def.scale);
      if (!n) cannotConvert(value, def);
      return *n;
    }
    case data::FieldType::Boolean: {
      if (auto s = std::get_if<std::string>(&value)) {
        if (sameName(trimmed(*s), "true")) return true;
        if (sameName(trimmed(*s), "false")) return false;
      }
      auto i = toInt64(value);
      if (!i) cannotConvert(value, def);
      return *i != 0;
    }
    case data::FieldType::Date: {
      auto d = toDate(value);
      if (!d) cannotConvert(value, def);
      return *d;
    }
    case data::FieldType::Time: {
      auto t = toTime(value);
      if (!t) cannotConvert(value, def);
      return *t;
    }
    case data::FieldType::Timestamp: {
      auto ts = toTimestamp(value);
      if (!ts) cannotConvert(value, def);
      return *ts;
    }
    case data::FieldType::Memo:
    case data::FieldType::WideMemo:
      // Text blobs keep raw bytes or text as given.
      if (std::holds_alternative<data::Bytes>(value) || std::holds_alternative<std::string>(value))
        return value;
      return data::valueToText(value);
    case data::FieldType::Blob:
      if (auto s = std::get_if<std::string>(&value)) return data::Bytes{*s};
      if (std::holds_alternative<data::Bytes>(value)) return value;
      cannotConvert(value, def);
    case data::FieldType::String:
    case data::FieldType::FixedChar:
    case data::FieldType::WideString:
      return data::valueToText(value);
    case data::FieldType::Unknown:
      return value;
  }
  return value;
}

}  // namespace ostrel::db
