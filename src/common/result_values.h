#pragma once
// Values of result cells from the text forms the SQL engines send.
#include "common/value.h"

#include <string_view>

namespace qv {

//! An integer (signed, or unsigned above the signed range); the text itself when it is no integer.
Value integer_value(std::string_view text);
//! A double, including "NaN", "Infinity" and "-Infinity"; the text itself when it is no number.
Value real_value(std::string_view text);
//! A local date-time value from "YYYY-MM-DD HH:MM:SS[.f...]" (or with "T"); the text itself otherwise
//! (time zones, BC years, "infinity"), and none for MySQL's zero date "0000-00-00 ...".
Value datetime_value(std::string_view text);

} // namespace qv
