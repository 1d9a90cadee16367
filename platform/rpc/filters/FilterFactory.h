#pragma once
// Builds a connection's transport filters from their ids and settings.

#include <cstddef>
#include <string>
#include <vector>

#include "platform/rpc/filters/TransportFilter.h"

namespace ostrel::rpc {

struct FilterSettings {
  std::string pc1Key;
  bool rsaUseGlobalKey = true;
  int rsaKeyLength = 1024;
  unsigned rsaKeyExponent = 3;
  int compressMoreThan = 1024;
  std::size_t maxInflatedSize = 64u << 20;
};

// The server's configured filters, in order: {"PC1", "RSA", "ZLibCompression"}.
std::vector<std::string> defaultFilterIds();

// One filter per id, in the given order; throws FilterError for an unknown id.
FilterList makeFilters(const std::vector<std::string>& ids, const FilterSettings& settings);

}  // namespace ostrel::rpc
