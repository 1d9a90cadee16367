// Frame bodies as they arrive from the network, undone by one transport
// filter: the first input byte picks the filter (PC1, RSA,
// ZLibCompression) and the end it runs at (the server before a login,
// whose inflate limit is the login frame limit, or the client); the rest
// is cut into bodies at every "\n--\n". The filter undoes them in order,
// as a connection does, and what it returns must be what the peer's
// filter would have sent to make it: its output sent again reads back the
// same, and no body inflates past the limit.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "platform/rpc/Wire.h"
#include "platform/rpc/filters/FilterFactory.h"

namespace {

namespace rpc = ostrel::rpc;

std::vector<std::string> bodies(std::string_view input) {
  std::vector<std::string> out;
  for (;;) {
    const auto cut = input.find("\n--\n");
    out.emplace_back(input.substr(0, cut));
    if (cut == std::string_view::npos) return out;
    input.remove_prefix(cut + 4);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using ostrel::fuzz::fail;
  if (size < 1) return 0;
  static const char* const kIds[] = {"PC1", "RSA", "ZLibCompression"};
  const std::string id = kIds[data[0] % 3];
  const bool server = (data[0] / 3) % 2 == 0;
  rpc::FilterSettings settings;
  settings.pc1Key = "fuzz-key-0123456";
  settings.compressMoreThan = 16;
  settings.maxInflatedSize = server ? rpc::wire::kDefaultMaxLoginFrameSize : 1u << 20;
  // The receiving end, and a pair of ends that sends its output back to it.
  rpc::FilterList receiver = rpc::makeFilters({id}, settings);
  rpc::FilterList echoSender = rpc::makeFilters({id}, settings);
  rpc::FilterList echoReceiver = rpc::makeFilters({id}, settings);
  for (const std::string& body : bodies(ostrel::fuzz::bytesOf(data + 1, size - 1))) {
    std::string plain;
    try {
      plain = receiver[0]->processInput(body);
    } catch (const rpc::FilterError&) {
      return 0;  // a connection ends here
    }
    // A frame is never larger than the limit, so neither is a stored body.
    if (body.size() <= settings.maxInflatedSize && plain.size() > settings.maxInflatedSize) {
      fail("a body inflated past the limit");
    }
    if (echoReceiver[0]->processInput(echoSender[0]->processOutput(plain)) != plain) {
      fail("a filtered body does not read back as itself");
    }
  }
  return 0;
}
