#include <gtest/gtest.h>

#include "platform/db/DbError.h"
#include "platform/db/ValueConversion.h"

namespace ostrel::db {
namespace {

FieldDef def(FieldType type, int scale = 0) { return FieldDef{"F", type, 0, scale, false}; }

TEST(ValueConversionTest, ValuesTakeTheKindOfTheirField) {
  struct Case {
    Value in;
    FieldDef field;
    Value out;
  } cases[] = {
      {std::string(" 42 "), def(FieldType::Integer), std::int32_t{42}},
      {std::int64_t{7}, def(FieldType::SmallInt), std::int32_t{7}},
      {Numeric{500, -2}, def(FieldType::BigInt), std::int64_t{5}},
      {std::string("12.5"), def(FieldType::Numeric, -2), Numeric{1250, -2}},
      {std::int32_t{3}, def(FieldType::Numeric, -4), Numeric{30000, -4}},
      {2.345, def(FieldType::Numeric, -2), Numeric{235, -2}},
      {std::string("-0.5"), def(FieldType::Double), -0.5},
      {std::int32_t{42}, def(FieldType::String), std::string("42")},
      {Date{2022, 1, 2}, def(FieldType::String), std::string("2022-01-02")},
      {std::string("2022-12-31"), def(FieldType::Date), Date{2022, 12, 31}},
      {std::string("09:05:59"), def(FieldType::Time), Time{9, 5, 59, 0}},
      {std::string("2023-01-02 03:04:05"), def(FieldType::Timestamp), Timestamp{{2023, 1, 2}, {3, 4, 5, 0}}},
      {Date{2023, 1, 2}, def(FieldType::Timestamp), Timestamp{{2023, 1, 2}, {}}},
      {std::string("true"), def(FieldType::Boolean), true},
      {std::string("text"), def(FieldType::WideMemo), std::string("text")},
      {std::string("raw"), def(FieldType::Blob), Bytes{"raw"}},
      {Null{}, def(FieldType::Integer), Null{}},
  };
  for (const auto& c : cases) EXPECT_EQ(convertForField(c.in, c.field), c.out) << valueToText(c.in);
}

TEST(ValueConversionTest, ValuesThatDoNotFitAreRefused) {
  struct Case {
    Value in;
    FieldDef field;
  } cases[] = {
      {std::string("abc"), def(FieldType::Integer)},
      {std::int64_t{40000}, def(FieldType::SmallInt)},
      {std::int64_t{3000000000}, def(FieldType::Integer)},
      {2.5, def(FieldType::Integer)},
      {std::string("1.234"), def(FieldType::Numeric, -2)},
      {std::string("99999999999999999999"), def(FieldType::BigInt)},
      {std::string("31/12/2022"), def(FieldType::Date)},
      {std::int32_t{1}, def(FieldType::Blob)},
  };
  for (const auto& c : cases) EXPECT_THROW(convertForField(c.in, c.field), DbError) << valueToText(c.in);
}

}  // namespace
}  // namespace ostrel::db
