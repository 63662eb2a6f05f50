#pragma once
// The table a connector returns for one SQL statement: named, typed columns and rows of values, SQL NULL
// read as none. Rows keep the engine's order; nothing is sorted or limited here.
#include "common/value.h"

#include <optional>
#include <string>
#include <vector>

namespace qv {

enum class ColumnType { Text, Integer, Real, Decimal, Bool, Date, DateTime, Other };

struct ResultColumn {
    std::string name;
    ColumnType type = ColumnType::Text;
    bool operator==(const ResultColumn&) const = default;
};

struct ResultTable {
    std::vector<ResultColumn> columns;
    std::vector<std::vector<Value>> rows;  //!< rows[r][c]; none for SQL NULL

    bool empty() const { return columns.empty() && rows.empty(); }
    //! Position of the column named exactly `name`.
    std::optional<size_t> column_index(std::string_view name) const;
    //! A fixed-width text preview of the first `max_rows` rows, for the debug log.
    std::string preview(size_t max_rows = 20) const;
};

} // namespace qv
