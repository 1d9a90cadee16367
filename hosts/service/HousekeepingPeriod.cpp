#include "hosts/service/HousekeepingPeriod.h"

#include "server/container/OptionValues.h"

namespace ostrel::servicehost {

std::optional<std::chrono::milliseconds> parseHousekeepingPeriod(const std::string& text) {
  const auto ms = container::parseInteger(text);
  if (!ms || *ms < 100 || *ms > 3600000) return std::nullopt;
  return std::chrono::milliseconds{*ms};
}

}  // namespace ostrel::servicehost
