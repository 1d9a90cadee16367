/*
 * Returns the stored login values unchanged.
 */
#include "server/core/encdec.h"

namespace ostrel::methods {

std::string DecodeStr(const std::string& value) { return value; }

}  // namespace ostrel::methods
