#pragma once
// The Cell elements of an MDDataSet reply's CellData.
#include <cstdint>
#include <string>
#include <string_view>

namespace qv::render {

//! How cells are laid out: one after another without white space, or each element on a line of its own
//! (indented by 16 blanks, every cell beginning with a line break and ending with a line break and 16 blanks).
enum class CellLayout { Compact, Lines };

//! Appends the cell of a number: its ordinal, the value as an xsd:double text, `format_element` (a whole
//! FormatString element, or empty) and the language 1033.
void append_number_cell(std::string& out, CellLayout layout, std::uint64_t ordinal, double value,
                        std::string_view format_element);

//! Appends the cell of a text: its ordinal and the value, escaped.
void append_text_cell(std::string& out, CellLayout layout, std::uint64_t ordinal, std::string_view text);

//! "<FormatString>", `format` escaped, "</FormatString>"; empty for an empty format.
std::string format_element(std::string_view format);

} // namespace qv::render
