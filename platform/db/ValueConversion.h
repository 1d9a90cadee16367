#pragma once
// Conversion of a Value to the kind a field holds, as a client dataset does
// when a value is assigned to a field: numbers between the numeric kinds
// (exact, no silent loss), text parsed for numbers, dates and booleans,
// any value to text for text fields.

#include <cstdint>
#include <optional>

#include "platform/data/Field.h"
#include "platform/data/Value.h"

namespace ostrel::db {

// `value` as the field of `def` holds it. Throws DbError when the value
// does not fit (text that is no number, a number out of range, ...).
data::Value convertForField(const data::Value& value, const data::FieldDef& def);

// A value as a whole number, when it is one (integers, integral numerics
// and doubles, decimal text, booleans as 0/1).
std::optional<std::int64_t> toInt64(const data::Value& value);

}  // namespace ostrel::db
