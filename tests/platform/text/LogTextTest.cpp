#include "platform/text/LogText.h"

#include <gtest/gtest.h>

#include <string>

namespace ostrel::text {
namespace {

TEST(LogTextTest, QuotesAndEscapesWhatCouldBreakOrHideALine) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", "\"\""},
      {"PC1", "\"PC1\""},
      {"gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC", "\"gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC\""},
      {"say \"hi\" \\ bye", "\"say \\\"hi\\\" \\\\ bye\""},
      {"a\nb\rc\td", "\"a\\nb\\rc\\td\""},
      {std::string("nul\0esc\x1b[2Jdel\x7f", 15), "\"nul\\x00esc\\x1b[2Jdel\\x7f\""},
      {"c1\xC2\x85 ls\xE2\x80\xA8 rlo\xE2\x80\xAE", "\"c1\\u0085 ls\\u2028 rlo\\u202e\""},
      {"latin1 caf\xE9 stray\x80", "\"latin1 caf\\xe9 stray\\x80\""},
  };
  for (const Case& c : cases) EXPECT_EQ(quotedForLog(c.in), c.out) << c.in;
}

TEST(LogTextTest, CutsAtACharacterBoundaryAndShowsTheWholeSize) {
  EXPECT_EQ(quotedForLog("abcdef", 6), "\"abcdef\"");
  EXPECT_EQ(quotedForLog("abcdef", 4), "\"abcd\"... (6 bytes)");
  // "é" is two bytes: a cut inside it leaves it out whole.
  EXPECT_EQ(quotedForLog("ab\xC3\xA9z", 3), "\"ab\"... (5 bytes)");
  EXPECT_EQ(quotedForLog("ab\xC3\xA9z", 4), "\"ab\xC3\xA9\"... (5 bytes)");
  const std::string hello(4u << 20, 'A');
  const std::string line = quotedForLog(hello);
  EXPECT_EQ(line, "\"" + std::string(kLogTextBytes, 'A') + "\"... (4194304 bytes)");
  // Escapes do not count against the cut: every byte of the input shows.
  std::string breaks;
  for (std::size_t i = 0; i < kLogTextBytes; ++i) breaks += "\\n";
  EXPECT_EQ(quotedForLog(std::string(300, '\n')), "\"" + breaks + "\"... (300 bytes)");
}

TEST(LogTextTest, EscapedKeepsQuotesButNotLineBreaks) {
  EXPECT_EQ(escapedForLog("Filter \"X\": C:\\dir\nforged: line"), "Filter \"X\": C:\\dir\\nforged: line");
  EXPECT_EQ(escapedForLog(std::string(50, 'x'), 10), std::string(10, 'x') + "... (50 bytes)");
}

}  // namespace
}  // namespace ostrel::text
