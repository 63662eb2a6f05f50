#pragma once
// Product constants: fixed when the program is built, not settings.
#include "common/product.h"

#include <string_view>

namespace qv {

inline constexpr std::string_view DOCS_URL = "https://docs.quorvan.example/";
inline constexpr std::string_view SUPPORT_EMAIL = "support@quorvan.example";
inline constexpr std::string_view VENDOR = "QV Labs · OLAP for spreadsheets";

} // namespace qv
