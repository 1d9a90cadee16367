#pragma once
// Text of a dataset field as the server sends and stores it.

#include <string>

#include "platform/data/Field.h"

namespace ostrel::methods {

// Empty for no field. A memo or wide memo field (text blob) gives its raw
// content bytes decoded as UTF-8, whether the value arrived as bytes or as
// text; ill-formed sequences become U+FFFD. Any other field gives its
// ordinary text (data::valueToText).
std::string FieldAsText(const data::Field* field);

}  // namespace ostrel::methods
