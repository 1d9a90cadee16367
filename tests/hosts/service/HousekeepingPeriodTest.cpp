#include "hosts/service/HousekeepingPeriod.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace ostrel::servicehost {
namespace {

TEST(HousekeepingPeriod, TakesWholeMillisecondsFromATenthOfASecondToAnHour) {
  using std::chrono::milliseconds;
  struct Case {
    std::string text;
    std::optional<milliseconds> period;
  };
  const std::vector<Case> cases{
      {"1000", milliseconds{1000}}, {"100", milliseconds{100}},  {"3600000", milliseconds{3600000}},
      {" 250", milliseconds{250}},  {"99", std::nullopt},         {"3600001", std::nullopt},
      {"0", std::nullopt},          {"-1000", std::nullopt},      {"1s", std::nullopt},
      {"", std::nullopt},           {"1.5", std::nullopt},        {"99999999999", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseHousekeepingPeriod(c.text), c.period) << '"' << c.text << '"';
}

}  // namespace
}  // namespace ostrel::servicehost
