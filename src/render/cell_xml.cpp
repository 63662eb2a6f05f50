#include "render/cell_xml.h"

#include "common/xml_escape.h"
#include "render/number_text.h"

#include <charconv>

namespace qv::render {

namespace {

constexpr std::string_view kLine = "\n                "; // a line break and 16 blanks

void append_ordinal_start(std::string& out, std::uint64_t ordinal) {
    out += "<Cell CellOrdinal=\"";
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, ordinal);
    out.append(buf, res.ptr);
    out += "\">";
}

} // namespace

void append_number_cell(std::string& out, CellLayout layout, std::uint64_t ordinal, double value,
                        std::string_view format_element) {
    if (layout == CellLayout::Compact) {
        append_ordinal_start(out, ordinal);
        out += "<Value xsi:type=\"xsd:double\">";
        append_double(out, value);
        out += "</Value>";
        out += format_element;
        out += "<Language>1033</Language></Cell>";
        return;
    }
    out += kLine;
    append_ordinal_start(out, ordinal);
    out += kLine;
    out += "<Value xsi:type=\"xsd:double\">";
    append_double(out, value);
    out += "</Value>";
    out += kLine;
    out += format_element;
    out += kLine;
    out += "<Language>1033</Language>";
    out += kLine;
    out += "</Cell>";
    out += kLine;
}

void append_text_cell(std::string& out, CellLayout layout, std::uint64_t ordinal, std::string_view text) {
    if (layout == CellLayout::Compact) {
        append_ordinal_start(out, ordinal);
        out += "<Value>";
        append_escaped_xml(out, text);
        out += "</Value></Cell>";
        return;
    }
    out += kLine;
    append_ordinal_start(out, ordinal);
    out += kLine;
    out += "<Value>";
    append_escaped_xml(out, text);
    out += "</Value>";
    out += kLine.substr(1); // the Value line ends with 16 blanks
    out += kLine;
    out += "</Cell>";
    out += kLine;
}

std::string format_element(std::string_view format) {
    if (format.empty())
        return {};
    std::string out = "<FormatString>";
    append_escaped_xml(out, format);
    out += "</FormatString>";
    return out;
}

} // namespace qv::render
