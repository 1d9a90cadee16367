/*
 * Tests the text helpers that server methods use. These format a timestamp's date and time, read
 * the local clock, double single quotes for SQL, pass values through DecodeStr, and turn a field
 * of any type into text with FieldAsText. Each check runs over a Case table and compares with
 * exact expected text.
 */
#include "server/core/TextRoutines.h"

#include <gtest/gtest.h>
#include <time.h>

#include <string>

#include "platform/data/Field.h"
#include "server/core/encdec.h"
#include "server/core/uField.h"

namespace ostrel::methods {
namespace {

// The time parts default to midnight, so date cases need only year, month and day.
data::Timestamp at(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int frac = 0) {
  return data::Timestamp{data::Date{y, mo, d}, data::Time{h, mi, s, frac}};
}

// The month has no leading zero, the day is always two digits, and the year is padded to four, so
// year 999 prints as 0999.
TEST(TextRoutinesTest, FormatDateMDY) {
  struct Case {
    data::Timestamp value;
    std::string text;
  } cases[] = {
      {at(2022, 12, 31), "12/31/2022"},
      {at(2023, 1, 1, 23, 59, 59), "1/01/2023"},  // time of day ignored
      {at(2022, 9, 5), "9/05/2022"},
      {at(999, 10, 10), "10/10/0999"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatDateMDY(c.value), c.text);
}

// Seconds are cut off, not rounded: 9:05:59 gives 09:05 and 23:59:59 never rolls over to 00:00.
// The hour is zero-padded.
TEST(TextRoutinesTest, FormatTimeHMDropsSecondsWithoutRounding) {
  struct Case {
    data::Timestamp value;
    std::string text;
  } cases[] = {
      {at(2022, 1, 1, 9, 5, 59), "09:05"},
      {at(2022, 1, 1, 23, 59, 59, 9999), "23:59"},
      {at(2022, 1, 1, 0, 0, 0), "00:00"},
      {at(1899, 12, 30, 12, 30), "12:30"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatTimeHM(c.value), c.text);
}

// The local date is read both before and after NowLocal, so the test still passes when midnight
// falls between the calls.
TEST(TextRoutinesTest, NowLocalIsTheLocalClock) {
  const auto localDay = [] {
    const time_t now = ::time(nullptr);
    tm t{};
    ::localtime_r(&now, &t);
    return data::Date{t.tm_year + 1900, t.tm_mon + 1, t.tm_mday};
  };
  const data::Date before = localDay();
  const data::Timestamp now = NowLocal();
  const data::Date after = localDay();
  EXPECT_TRUE(now.date == before || now.date == after);
  EXPECT_GE(now.time.hour, 0);
  EXPECT_LT(now.time.hour, 24);
  // The fraction field must stay below 10000.
  EXPECT_LT(now.time.fraction, 10000);
}

// Only single quotes are doubled, so "'" becomes "''". Double quotes are left alone, and the
// result is not wrapped in quotes.
TEST(TextRoutinesTest, QuoteSqlTextDoublesSingleQuotes) {
  struct Case {
    std::string in, out;
  } cases[] = {{"", ""}, {"O'Brien", "O''Brien"}, {"''", "''''"}, {"no quotes", "no quotes"}, {"'", "''"},
               {"it's \"x\"", "it''s \"x\""}};
  for (const Case& c : cases) EXPECT_EQ(QuoteSqlText(c.in), c.out);
}

TEST(TextRoutinesTest, DecodeStrPassesValuesThrough) {
  for (const std::string value : {"", "admin", "p'ss w\xC3\xB6rd"}) EXPECT_EQ(DecodeStr(value), value);
}

data::Field field(data::FieldType type, data::Value value) {
  return data::Field{data::FieldDef{"F", type}, std::move(value)};
}

// Memo and WideMemo bytes are read as UTF-8, and a lone invalid byte becomes the three-byte
// replacement character. Text values and other types use their own text. A null of any type, like
// a null field pointer, gives the empty string.
TEST(FieldAsTextTest, TextBlobsAreDecodedOtherFieldsUseTheirText) {
  const std::string cafe = "Caf\xC3\xA9 \xC3\xBC";
  struct Case {
    const char* name;
    data::Field field;
    std::string text;
  } cases[] = {
      {"WideMemoBytes", field(data::FieldType::WideMemo, data::Bytes{cafe}), cafe},
      {"MemoBytes", field(data::FieldType::Memo, data::Bytes{cafe}), cafe},
      {"WideMemoText", field(data::FieldType::WideMemo, cafe), cafe},
      {"EmptyMemo", field(data::FieldType::WideMemo, data::Bytes{}), ""},
      {"NullMemo", field(data::FieldType::WideMemo, data::Null{}), ""},
      {"InvalidUtf8", field(data::FieldType::Memo, data::Bytes{"Caf\xE9!"}), "Caf\xEF\xBF\xBD!"},
      {"Integer", field(data::FieldType::Integer, std::int32_t{42}), "42"},
      {"String", field(data::FieldType::String, std::string("O'Brien")), "O'Brien"},
      {"NullInteger", field(data::FieldType::Integer, data::Null{}), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(FieldAsText(&c.field), c.text) << c.name;
  EXPECT_EQ(FieldAsText(nullptr), "");
}

}  // namespace
}  // namespace ostrel::methods
