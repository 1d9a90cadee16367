// Text files as the server reads them (options, address lists, connection
// files): any bytes must decode, and what decodes must save and read back
// the same.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/text/StringList.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using ostrel::text::StringList;
  const StringList list = StringList::fromBytes(std::string_view(reinterpret_cast<const char*>(data), size));
  (void)list.value("Port");
  const StringList again = StringList::fromBytes(list.toBytes());
  if (again.lines() != list.lines()) std::abort();
  return 0;
}
