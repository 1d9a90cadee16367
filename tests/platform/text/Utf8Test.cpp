#include "platform/text/Utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace ostrel::text {
namespace {

TEST(Utf8Test, IllFormedSequencesBecomeReplacementCharacters) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"Caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "Caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"Caf\xE9", "Caf" + fffd},                  // Latin-1 byte
      {"\x80x", fffd + "x"},                      // stray continuation byte
      {"\xC0\xAF", fffd + fffd},                  // overlong '/'
      {"\xE2\x82", fffd},                         // truncated at the end
      {"\xE2\x82x", fffd + "x"},                  // truncated before ASCII
      {"\xED\xA0\x80", fffd + fffd + fffd},       // encoded surrogate
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
  };
  for (const Case& c : cases) {
    EXPECT_EQ(toValidUtf8(c.in), c.out) << c.in;
    EXPECT_EQ(isValidUtf8(c.in), c.in == c.out) << c.in;
  }
}

TEST(Utf8Test, Utf16RoundTripAndUnpairedSurrogates) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  for (bool bigEndian : {false, true}) {
    EXPECT_EQ(utf16ToUtf8(utf8ToUtf16(text, bigEndian), bigEndian), text);
  }
  EXPECT_EQ(utf16ToUtf8(std::string("\x3D\xD8" "a\0", 4), false), "\xEF\xBF\xBD" "a");  // lone high surrogate
  EXPECT_EQ(utf16ToUtf8(std::string("a\0b", 3), false), "a\xEF\xBF\xBD");                 // odd byte count
}

}  // namespace
}  // namespace ostrel::text
