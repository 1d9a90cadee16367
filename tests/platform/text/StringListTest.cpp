#include "platform/text/StringList.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/TempDir.h"

namespace ostrel::text {
namespace {

using test::readFile;
using test::TempDir;
using test::writeFile;

struct DecodeCase {
  const char* name;
  std::string bytes;
  std::vector<std::string> lines;
  TextEncoding encoding;
  std::string savedBytes;  // what saving the loaded list writes back
};

class StringListDecodeTest : public testing::TestWithParam<DecodeCase> {};

TEST_P(StringListDecodeTest, LoadsLinesAndSavesInTheEncodingRead) {
  const DecodeCase& c = GetParam();
  TempDir dir;
  const std::string path = dir.dir() + "file.txt";
  writeFile(path, c.bytes);

  StringList list;
  ASSERT_TRUE(list.loadFromFile(path));
  EXPECT_EQ(list.lines(), c.lines);
  EXPECT_EQ(list.encoding(), c.encoding);

  ASSERT_TRUE(list.saveToFile(path));
  EXPECT_EQ(readFile(path), c.savedBytes);
}

// "Café" in UTF-16: C a f é = 43 00 61 00 66 00 E9 00 (LE).
INSTANTIATE_TEST_SUITE_P(
    Encodings, StringListDecodeTest,
    testing::Values(
        DecodeCase{"Utf8Lf", "a=1\nb=2\n", {"a=1", "b=2"}, TextEncoding::Utf8, "a=1\r\nb=2\r\n"},
        DecodeCase{"Utf8CrLfNoFinalEnd", "a\r\nb", {"a", "b"}, TextEncoding::Utf8, "a\r\nb\r\n"},
        DecodeCase{"LoneCr", "a\rb\r", {"a", "b"}, TextEncoding::Utf8, "a\r\nb\r\n"},
        DecodeCase{"MixedEndsAndBlankLines", "a\r\n\r\n\nb\r\r\nc", {"a", "", "", "b", "", "c"}, TextEncoding::Utf8,
                   "a\r\n\r\n\r\nb\r\n\r\nc\r\n"},
        DecodeCase{"Empty", "", {}, TextEncoding::Utf8, ""},
        DecodeCase{"Utf8Bom", "\xEF\xBB\xBF" "Caf\xC3\xA9\r\n", {"Caf\xC3\xA9"}, TextEncoding::Utf8Bom,
                   "\xEF\xBB\xBF" "Caf\xC3\xA9\r\n"},
        DecodeCase{"Utf8NoBomKeepsInvalidBytes", "x=\xE9\xFF\n", {"x=\xE9\xFF"}, TextEncoding::Utf8, "x=\xE9\xFF\r\n"},
        DecodeCase{"Utf16LeBom", std::string("\xFF\xFE" "C\0a\0f\0\xE9\0\n\0", 12), {"Caf\xC3\xA9"},
                   TextEncoding::Utf16Le, std::string("\xFF\xFE" "C\0a\0f\0\xE9\0\r\0\n\0", 14)},
        DecodeCase{"Utf16BeBom", std::string("\xFE\xFF\0C\0a\0f\0\xE9\0\r", 12), {"Caf\xC3\xA9"},
                   TextEncoding::Utf16Be, std::string("\xFE\xFF\0C\0a\0f\0\xE9\0\r\0\n", 14)},
        // U+1F600 as a surrogate pair: D83D DE00.
        DecodeCase{"Utf16LeSurrogatePair", std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6), {"\xF0\x9F\x98\x80"},
                   TextEncoding::Utf16Le, std::string("\xFF\xFE\x3D\xD8\x00\xDE\r\0\n\0", 10)}),
    [](const testing::TestParamInfo<DecodeCase>& info) { return std::string(info.param.name); });

TEST(StringListTest, LoadingAMissingFileFailsAndKeepsTheList) {
  TempDir dir;
  StringList list({"kept"});
  EXPECT_FALSE(list.loadFromFile(dir.dir() + "missing.txt"));
  EXPECT_FALSE(list.loadFromFile(dir.dir()));  // a folder is no text file
  EXPECT_EQ(list.lines(), std::vector<std::string>{"kept"});
}

TEST(StringListTest, NameLookupIgnoresCaseAndFirstMatchWins) {
  const StringList list({"comment line", "Port=930", "PORT=1000", "Empty=", "Path=a=b =c ", "x"});
  EXPECT_EQ(list.indexOfName("port"), 1);
  EXPECT_EQ(list.value("pOrT"), "930");
  EXPECT_EQ(list.value("path"), "a=b =c ");  // after the first '=', byte for byte
  EXPECT_EQ(list.indexOfName("empty"), 3);
  EXPECT_EQ(list.value("empty"), "");
  EXPECT_EQ(list.indexOfName("comment line"), -1);  // no '=': no name
  EXPECT_EQ(list.indexOfName("x"), -1);
  EXPECT_EQ(list.indexOfName("Por"), -1);
  EXPECT_EQ(list.indexOfName(" Port"), -1);
}

TEST(StringListTest, SetValueReplacesTheFirstMatchOrAppends) {
  StringList list({"[db.fdb]", "database=old", "DATABASE=second"});
  list.setValue("Database", "/lib/db/db.fdb");
  list.setValue("User", "x");
  EXPECT_EQ(list.lines(),
            (std::vector<std::string>{"[db.fdb]", "Database=/lib/db/db.fdb", "DATABASE=second", "User=x"}));
}

}  // namespace
}  // namespace ostrel::text
