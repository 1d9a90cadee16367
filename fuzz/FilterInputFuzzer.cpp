// Frame bodies as they arrive from the network, undone by each filter.

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/rpc/filters/FilterFactory.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static ostrel::rpc::FilterList filters = [] {
    ostrel::rpc::FilterSettings settings;
    settings.pc1Key = "fuzz-key-0123456";
    settings.maxInflatedSize = 1u << 20;
    return ostrel::rpc::makeFilters({"PC1", "ZLibCompression"}, settings);
  }();
  for (auto& filter : filters) {
    try {
      filter->processInput(std::string(reinterpret_cast<const char*>(data), size));
    } catch (const ostrel::rpc::FilterError&) {
    }
  }
  return 0;
}
