#pragma once
// Date, time and SQL text forms used in the session log and in statements.
// Formatting is explicit: no process-wide format settings are read or
// changed, so concurrent callers cannot disturb one another.

#include <string>

#include "platform/data/Value.h"

namespace ostrel::methods {

// "M/dd/yyyy": month without a leading zero, two-digit day, four-digit
// year; the time of day is ignored. 31 Dec 2022 -> "12/31/2022".
std::string FormatDateMDY(const data::Timestamp& value);

// "HH:MM": hours and minutes with two digits each; seconds and fractions are
// dropped without rounding; the date is ignored.
std::string FormatTimeHM(const data::Timestamp& value);

// The local clock's date and time now.
data::Timestamp NowLocal();

// `text` with every single quote doubled, ready to be put between single
// quotes in a statement.
std::string QuoteSqlText(const std::string& text);

}  // namespace ostrel::methods
