// The drill-through rowset reply, written in one pass over the result table.
#include "render/drillthrough_rowset.h"

#include "common/large_buffer.h"
#include "common/text.h"
#include "common/xml_escape.h"
#include "render/number_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>

namespace qv::render {

namespace {

bool keeps_char(char32_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

[[noreturn]] void not_a_number(const DrillthroughColumn& column, std::string_view value) {
    throw std::runtime_error(
        fmt::format("The value '{}' of the column '{}' is not a number.", value, column.name));
}

double number_of_text(const DrillthroughColumn& column, std::string_view text) {
    const auto d = parse_float_text(text);
    if (!d) not_a_number(column, text);
    return *d;
}

//! A local date-time as the detail rows show it: "YYYY-MM-DD HH:MM:SS", with the fraction when it has one.
std::string datetime_text(std::int64_t micros) {
    std::string text = datetime_iso_text(micros);
    if (text.size() > 10 && text[10] == 'T') text[10] = ' ';
    if (text.ends_with(".000000")) text.resize(text.size() - 7);
    return text;
}

void append_text_of_real(std::string& out, double d) {
    if (std::isinf(d))
        out += d > 0 ? "inf" : "-inf";
    else
        append_double(out, d);
}

//! The element of one cell; nothing for a missing value.
class RowWriter {
public:
    RowWriter(std::string& out, const DrillthroughColumn& column, const std::string& element)
        : out_(out), column_(column), element_(element) {}

    void number(double d) {
        if (std::isnan(d)) return;
        open(true);
        append_double(out_, d);
        close();
    }
    void text(std::string_view t) {
        if (column_.numeric) return number(number_of_text(column_, t));
        open(false);
        append_escaped_xml(out_, t);
        close();
    }
    void integer(std::int64_t v) {
        if (column_.numeric) return number(static_cast<double>(v));
        open(false);
        char digits[24];
        out_.append(digits, std::to_chars(digits, digits + sizeof digits, v).ptr);
        close();
    }
    void real(double d) {
        if (column_.numeric || std::isnan(d)) return number(d);
        open(false);
        append_text_of_real(out_, d);
        close();
    }
    void boolean(bool b) {
        if (column_.numeric) return number(b ? 1.0 : 0.0);
        open(false);
        out_ += b ? "true" : "false";
        close();
    }
    //! A value written as it is: a date or a time (which a numeric column refuses), or a whole number above
    //! the signed range in a dimension column.
    void literal(const std::string& t) {
        if (column_.numeric) not_a_number(column_, t);
        open(false);
        out_ += t;
        close();
    }
    void value(const Value& v) {
        if (v.is_null()) return;
        if (v.is_string()) return text(v.get_ref<const std::string&>());
        if (v.is_boolean()) return boolean(v.get<bool>());
        if (v.is_number_integer() && !v.is_number_unsigned()) return integer(v.get<std::int64_t>());
        if (v.is_number_unsigned()) {
            if (column_.numeric) return number(static_cast<double>(v.get<std::uint64_t>()));
            return literal(std::to_string(v.get<std::uint64_t>()));
        }
        if (v.is_number_float()) return real(v.get<double>());
        if (v.is_object() && v.contains("$datetime") && v["$datetime"].is_string()) {
            std::string t = v["$datetime"].get<std::string>();
            if (t.size() > 10 && t[10] == 'T') t[10] = ' ';
            return literal(t);
        }
        if (column_.numeric) not_a_number(column_, v.dump());
        open(false);
        append_escaped_xml(out_, v.dump());
        close();
    }

private:
    void open(bool typed) {
        out_ += '<';
        out_ += element_;
        out_ += typed ? std::string_view(" xsi:type=\"xsd:double\">") : std::string_view(">");
    }
    void close() {
        out_ += "</";
        out_ += element_;
        out_ += '>';
    }

    std::string& out_;
    const DrillthroughColumn& column_;
    const std::string& element_;
};

void write_cell(RowWriter& w, const TableColumn& column, std::size_t row) {
    if (column.is_null(row)) return;
    if (!column.is_plain(row)) return w.value(column.value(row));
    switch (column.type()) {
    case ColumnType::Text:
    case ColumnType::Decimal:
    case ColumnType::Other: return w.text(column.text(row));
    case ColumnType::Integer: return w.integer(column.integer(row));
    case ColumnType::Real: return w.real(column.real(row));
    case ColumnType::Bool: return w.boolean(column.integer(row) != 0);
    case ColumnType::Date: return w.literal(date_text(column.integer(row)));
    case ColumnType::DateTime: return w.literal(datetime_text(column.integer(row)));
    }
}

//! A generous estimate of the rows' bytes, so that the reply is written into one buffer and never moved
//! as it grows: room that is reserved and never touched costs no memory. Each cell is its two tags, the
//! type of a number and its value: a text with room for some escapes, a number at its longest.
std::size_t rows_estimate(const std::vector<DrillthroughColumn>& columns, const std::vector<std::string>& elements,
                          const ResultTable& table, std::size_t shown) {
    const std::size_t rows = table.row_count();
    std::size_t bytes = rows * (sizeof "<row></row>" - 1);
    for (std::size_t c = 0; c < shown; ++c) {
        const TableColumn& column = table.column(c);
        std::size_t cell = 2 * elements[c].size() + 5 + (columns[c].numeric ? 22 : 0);
        switch (column.type()) {
        case ColumnType::Text:
        case ColumnType::Decimal:
        case ColumnType::Other: {
            std::size_t text = 0;
            for (std::size_t r = 0; r < rows; ++r) text += column.text(r).size();
            bytes += text + text / 4;
            break;
        }
        default: cell += 26; break;
        }
        bytes += rows * cell;
    }
    return bytes;
}

} // namespace

std::string encode_xml_name(std::string_view name) {
    const std::u32string points = utf8_decode(name);
    std::string out;
    out.reserve(name.size() + 16);
    for (std::size_t i = 0; i < points.size(); ++i) {
        const char32_t c = points[i];
        const bool escaped_underscore = c == '_' && i + 1 < points.size() && (points[i + 1] == 'x' || points[i + 1] == 'X');
        if (keeps_char(c) || (c == '_' && !escaped_underscore))
            out += static_cast<char>(c);
        else
            fmt::format_to(std::back_inserter(out), "_x{:04X}_", static_cast<std::uint32_t>(c));
    }
    return out;
}

std::string drillthrough_response(const std::vector<DrillthroughColumn>& columns, const ResultTable& table,
                                  std::string_view reply_template) {
    std::vector<std::string> elements;
    std::string schema;
    for (const DrillthroughColumn& column : columns) {
        const std::string field = "[measures].[" + column.name + "]";
        elements.push_back(encode_xml_name(field));
        schema += "<xsd:element sql:field=\"";
        append_escaped_xml(schema, field);
        schema += "\" name=\"" + elements.back() + "\"";
        if (!column.numeric) schema += " type=\"xsd:string\"";
        schema += " minOccurs=\"0\"/>";
    }

    // "{Rows}" is put in after the schema and found only in the template's own text, so a caption or value
    // holding a placeholder's text is never taken for one.
    const std::size_t schema_at = reply_template.find("{SchemaRows}");
    const std::size_t rows_at = reply_template.find("{Rows}");
    if (schema_at == std::string_view::npos || rows_at == std::string_view::npos || rows_at < schema_at)
        throw std::logic_error("the drill-through rowset template lacks its placeholders");
    const std::size_t shown = std::min(columns.size(), table.column_count());
    std::string reply;
    reserve_large(reply, reply_template.size() + schema.size() + rows_estimate(columns, elements, table, shown));
    reply.append(reply_template.substr(0, schema_at));
    reply += schema;
    reply.append(reply_template.substr(schema_at + 12, rows_at - schema_at - 12));
    for (std::size_t r = 0; r < table.row_count(); ++r) {
        reply += "<row>";
        for (std::size_t c = 0; c < shown; ++c) {
            RowWriter w(reply, columns[c], elements[c]);
            write_cell(w, table.column(c), r);
        }
        reply += "</row>";
    }
    reply.append(reply_template.substr(rows_at + 6));
    return reply;
}

} // namespace qv::render
