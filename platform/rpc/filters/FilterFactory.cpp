#include "platform/rpc/filters/FilterFactory.h"

#include <algorithm>
#include <memory>

#include "platform/rpc/filters/Pc1Filter.h"
#include "platform/rpc/filters/RsaFilter.h"
#include "platform/rpc/filters/ZLibFilter.h"

namespace ostrel::rpc {

std::vector<std::string> defaultFilterIds() { return {"PC1", "RSA", "ZLibCompression"}; }

FilterList makeFilters(const std::vector<std::string>& ids, const FilterSettings& settings) {
  FilterList filters;
  filters.reserve(ids.size());
  for (const std::string& id : ids) {
    if (id == "PC1") {
      filters.push_back(std::make_unique<Pc1Filter>(settings.pc1Key));
    } else if (id == "RSA") {
      filters.push_back(std::make_unique<RsaFilter>(settings.rsaUseGlobalKey, settings.rsaKeyLength,
                                                    settings.rsaKeyExponent));
    } else if (id == "ZLibCompression") {
      filters.push_back(
          std::make_unique<ZLibFilter>(settings.compressMoreThan, settings.maxInflatedSize));
    } else {
      throw FilterError("Unknown transport filter \"" + id + "\"");
    }
  }
  return filters;
}

FilterList inSendOrder(FilterList filters) {
  std::stable_partition(filters.begin(), filters.end(),
                        [](const auto& filter) { return filter->id() == "ZLibCompression"; });
  return filters;
}

}  // namespace ostrel::rpc
