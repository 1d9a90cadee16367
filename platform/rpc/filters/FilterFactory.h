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

// The server's configured filter list: {"PC1", "RSA", "ZLibCompression"}.
std::vector<std::string> defaultFilterIds();

// One filter per id, in the given order; throws FilterError for an unknown id.
FilterList makeFilters(const std::vector<std::string>& ids, const FilterSettings& settings);

// The order a connection runs its filters in on send (receive runs it
// backwards): "ZLibCompression" first, then the others as listed. The list
// order is what the handshake compares; whatever it is, bodies are
// compressed before they are enciphered, since enciphered bytes do not
// deflate.
FilterList inSendOrder(FilterList filters);

}  // namespace ostrel::rpc
