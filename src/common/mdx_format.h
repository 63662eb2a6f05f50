#pragma once
// Lays an MDX statement out on indented lines for the debug log.
#include <string>
#include <string_view>

namespace qv {

//! Breaks the line before SELECT, FROM, WHERE, CELL PROPERTIES and each NON EMPTY axis, indents sub-SELECTs
//! by their nesting and collapses white space. Reads no grammar: only characters, parentheses and those five
//! keywords. Returns `mdx_text` unchanged when it cannot be laid out (invalid UTF-8, for one).
std::string format_mdx(std::string_view mdx_text);

} // namespace qv
