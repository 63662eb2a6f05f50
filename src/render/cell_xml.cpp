#include "render/cell_xml.h"

#include "common/xml_escape.h"
#include "render/number_text.h"

#include <charconv>
#include <cstring>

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

//! A short text put together on the stack, so that a cell reaches the reply in a few appends.
class Piece {
public:
    Piece& operator<<(std::string_view text) {
        std::memcpy(end_, text.data(), text.size());
        end_ += text.size();
        return *this;
    }
    Piece& operator<<(std::uint64_t n) {
        end_ = std::to_chars(end_, end_ + 20, n).ptr;
        return *this;
    }
    Piece& operator<<(double d) {
        end_ = write_double(end_, d);
        return *this;
    }
    std::string_view text() const { return {buf_, static_cast<size_t>(end_ - buf_)}; }

private:
    char buf_[192]; // the longest piece below takes 161 bytes: 3 lines, 2 elements, an ordinal and a number
    char* end_ = buf_;
};

} // namespace

void append_number_cell(std::string& out, CellLayout layout, std::uint64_t ordinal, double value,
                        std::string_view format_element) {
    Piece head;
    if (layout == CellLayout::Compact) {
        head << "<Cell CellOrdinal=\"" << ordinal << "\"><Value xsi:type=\"xsd:double\">" << value << "</Value>";
        out += head.text();
        out += format_element;
        out += "<Language>1033</Language></Cell>";
        return;
    }
    static const std::string tail = [] {
        std::string t(kLine);
        t.append("<Language>1033</Language>").append(kLine).append("</Cell>").append(kLine);
        return t;
    }();
    head << kLine << "<Cell CellOrdinal=\"" << ordinal << "\">" << kLine << "<Value xsi:type=\"xsd:double\">"
         << value << "</Value>" << kLine;
    out += head.text();
    out += format_element;
    out += tail;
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
