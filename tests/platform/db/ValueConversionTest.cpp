/*
 * Checks convertForField, which turns a value of one kind into the kind its FieldDef declares, or
 * throws DbError when it cannot. The first table pairs inputs with expected outputs, and the
 * second lists inputs that must be refused. Each failure message shows the input through
 * valueToText.
 */
#include <gtest/gtest.h>

#include "platform/db/DbError.h"
#include "platform/db/ValueConversion.h"

namespace ostrel::db {
namespace {

// A field named F with the given type and scale; the other members stay fixed for every case.
data::FieldDef def(data::FieldType type, int scale = 0) { return data::FieldDef{"F", type, 0, scale, false}; }

TEST(ValueConversionTest, ValuesTakeTheKindOfTheirField) {
  // Worked cases: Numeric{500, -2} is 5.00 and converts to BigInt 5. The string "12.5" at scale -2
  // becomes 1250 hundredths, and the double 2.345 at scale -2 becomes 235. Spaces around " 42 "
  // are accepted, and Null stays Null whatever the field.
  struct Case {
    data::Value in;
    data::FieldDef field;
    data::Value out;
  } cases[] = {
      {std::string(" 42 "), def(data::FieldType::Integer), std::int32_t{42}},
      {std::int64_t{7}, def(data::FieldType::SmallInt), std::int32_t{7}},
      {data::Numeric{500, -2}, def(data::FieldType::BigInt), std::int64_t{5}},
      {std::string("12.5"), def(data::FieldType::Numeric, -2), data::Numeric{1250, -2}},
      {std::int32_t{3}, def(data::FieldType::Numeric, -4), data::Numeric{30000, -4}},
      {2.345, def(data::FieldType::Numeric, -2), data::Numeric{235, -2}},
      {std::string("-0.5"), def(data::FieldType::Double), -0.5},
      {std::int32_t{42}, def(data::FieldType::String), std::string("42")},
      {data::Date{2022, 1, 2}, def(data::FieldType::String), std::string("2022-01-02")},
      {std::string("2022-12-31"), def(data::FieldType::Date), data::Date{2022, 12, 31}},
      {std::string("09:05:59"), def(data::FieldType::Time), data::Time{9, 5, 59, 0}},
      {std::string("2023-01-02 03:04:05"), def(data::FieldType::Timestamp),
       data::Timestamp{{2023, 1, 2}, {3, 4, 5, 0}}},
      {data::Date{2023, 1, 2}, def(data::FieldType::Timestamp), data::Timestamp{{2023, 1, 2}, {}}},
      {std::string("true"), def(data::FieldType::Boolean), true},
      {std::string("text"), def(data::FieldType::WideMemo), std::string("text")},
      {std::string("raw"), def(data::FieldType::Blob), data::Bytes{"raw"}},
      {data::Null{}, def(data::FieldType::Integer), data::Null{}},
  };
  for (const auto& c : cases) EXPECT_EQ(convertForField(c.in, c.field), c.out) << data::valueToText(c.in);
}

TEST(ValueConversionTest, ValuesThatDoNotFitAreRefused) {
  // Refusals: text that is no number, 40000 above the SmallInt range, 3000000000 above Integer,
  // 2.5 with a fraction for an integer field, and "1.234" with more digits than scale -2 holds.
  // Also refused are a number beyond 64 bits, a date not written as year-month-day, and an integer
  // for a Blob.
  struct Case {
    data::Value in;
    data::FieldDef field;
  } cases[] = {
      {std::string("abc"), def(data::FieldType::Integer)},
      {std::int64_t{40000}, def(data::FieldType::SmallInt)},
      {std::int64_t{3000000000}, def(data::FieldType::Integer)},
      {2.5, def(data::FieldType::Integer)},
      {std::string("1.234"), def(data::FieldType::Numeric, -2)},
      {std::string("99999999999999999999"), def(data::FieldType::BigInt)},
      {std::string("31/12/2022"), def(data::FieldType::Date)},
      {std::int32_t{1}, def(data::FieldType::Blob)},
  };
  for (const auto& c : cases) EXPECT_THROW(convertForField(c.in, c.field), DbError) << data::valueToText(c.in);
}

}  // namespace
}  // namespace ostrel::db
