/*
 * Checks valueToText for every kind of Value. Null gives empty text and a bool gives "True". A
 * Numeric of unscaled value and exponent places the decimal point, so {12345, −2} gives 123.45 and
 * {−5, −3} gives −0.005. Times show their four fraction digits only when those digits are
 * non-zero. Bytes pass through unchanged.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "platform/data/Value.h"

namespace ostrel::data {
namespace {

TEST(ValueTest, TextOfEveryKind) {
  struct Case {
    Value value;
    std::string text;
  } cases[] = {
      {Null{}, ""},
      {true, "True"},
      {std::int32_t{42}, "42"},
      {std::int64_t{-9000000000}, "-9000000000"},
      {0.1, "0.1"},
      {Numeric{12345, -2}, "123.45"},
      {Numeric{-5, -3}, "-0.005"},
      {Numeric{7, 0}, "7"},
      {Numeric{std::numeric_limits<std::int64_t>::min(), -4}, "-922337203685477.5808"},
      {std::string("Zoë"), "Zoë"},
      {Date{2022, 12, 31}, "2022-12-31"},
      {Time{9, 5, 59, 0}, "09:05:59"},
      {Time{23, 59, 59, 9990}, "23:59:59.9990"},
      {Timestamp{{2023, 1, 1}, {0, 0, 0, 0}}, "2023-01-01 00:00:00"},
      {Bytes{"ab\x01"}, "ab\x01"},
  };
  for (const auto& c : cases) EXPECT_EQ(valueToText(c.value), c.text) << c.text;
}

}  // namespace
}  // namespace ostrel::data
