#pragma once
// The parts of the handshake both ends share: how a filter list is written
// and compared, and how the PC1 filter gets its key.

#include <string>
#include <utility>
#include <vector>

#include "platform/rpc/Wire.h"
#include "platform/rpc/filters/TransportFilter.h"

namespace ostrel::rpc {

struct FilterDescription {
  std::string id;
  FilterProperties properties;
};

std::vector<FilterDescription> describeFilters(const FilterList& filters);
void packFilterDescriptions(wire::Packer& packer, const std::vector<FilterDescription>& filters);
std::vector<FilterDescription> unpackFilterDescriptions(const msgpack::object& object);

// Empty when both lists name the same filters in the same order with the
// same properties; otherwise one sentence naming the first difference.
std::string compareFilterLists(const std::vector<FilterDescription>& server,
                               const std::vector<FilterDescription>& client);

// Keys the PC1 filter of `filters`, when there is one; both of its
// keystreams start from this key.
void setPc1Key(FilterList& filters, const std::string& key);
bool hasFilter(const FilterList& filters, const std::string& id);

// Length of the PC1 session key the client picks when RSA is in the list.
inline constexpr std::size_t kSessionKeySize = 16;

}  // namespace ostrel::rpc
