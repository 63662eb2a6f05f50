#pragma once
// The product's name and version, as the program and its engine clients name themselves.
#include <string_view>

namespace qv {

inline constexpr std::string_view APP_NAME = "Quorvan";
inline constexpr std::string_view VERSION = "2.0.14";

} // namespace qv
