/*
 * Finds a packet field by name with strcasecmp, ignoring letter case; the first match wins and no
 * match gives -1.
 */
#include "platform/data/DataPacket.h"

#include <strings.h>

namespace ostrel::data {

int DataPacket::fieldIndex(const std::string& name) const {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (::strcasecmp(fields[i].name.c_str(), name.c_str()) == 0) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace ostrel::data
