#include "common/result_table.h"

#include "common/text.h"

#include <algorithm>

namespace qv {

std::optional<size_t> ResultTable::column_index(std::string_view name) const {
    for (size_t i = 0; i < columns.size(); ++i)
        if (columns[i].name == name) return i;
    return std::nullopt;
}

std::string ResultTable::preview(size_t max_rows) const {
    const size_t n = std::min(max_rows, rows.size());
    auto cell = [](const Value& v) {
        if (v.is_null()) return std::string("None");
        if (v.is_string()) return v.get<std::string>();
        if (v.is_number_float()) return py_float(v.get<double>());
        return v.dump();
    };
    std::vector<size_t> width(columns.size());
    for (size_t c = 0; c < columns.size(); ++c) {
        width[c] = char_count(columns[c].name);
        for (size_t r = 0; r < n; ++r)
            if (c < rows[r].size()) width[c] = std::max(width[c], char_count(cell(rows[r][c])));
    }
    auto pad = [](std::string s, size_t w) {
        const size_t len = char_count(s);
        if (len < w) s.insert(0, w - len, ' ');
        return s;
    };
    std::string out;
    for (size_t c = 0; c < columns.size(); ++c) out += (c ? "  " : "") + pad(columns[c].name, width[c]);
    for (size_t r = 0; r < n; ++r) {
        out += '\n';
        for (size_t c = 0; c < columns.size(); ++c)
            out += (c ? "  " : "") + pad(c < rows[r].size() ? cell(rows[r][c]) : "", width[c]);
    }
    return out;
}

} // namespace qv
