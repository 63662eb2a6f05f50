#pragma once
// The typed-column round trip that every engine's tests run: one statement whose first row holds a value of
// each type the engine sends and whose second row holds NULL in every column. Each cell is checked as it is
// stored (the typed array or the kept-aside value) and as the dynamic value the front end reads.
#include "common/result_table.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qv::testing {

struct TypedCell {
    std::string column;  //!< the name the connector reports
    ColumnType type;
    Value value;  //!< what value() gives for the first row; none when the engine's value reads as NULL
    //! For columns kept in the integer array: the integer, 0 or 1, the day or the microsecond stored.
    std::optional<std::int64_t> stored = std::nullopt;
    //! False: the cell does not fit the column's form and is kept aside as delivered.
    bool plain = true;
};

inline void expect_typed_round_trip(const ResultTable& t, const std::vector<TypedCell>& cells) {
    std::vector<ResultColumn> specs;
    for (const auto& c : cells) specs.push_back({c.column, c.type});
    ASSERT_EQ(t.column_specs(), specs);
    ASSERT_EQ(t.row_count(), 2u);
    for (size_t i = 0; i < cells.size(); ++i) {
        const TypedCell& c = cells[i];
        const TableColumn& col = t.column(i);
        SCOPED_TRACE(c.column);
        EXPECT_EQ(t.value(0, i), c.value);
        EXPECT_EQ(col.is_null(0), c.value.is_null());
        EXPECT_EQ(col.is_plain(0), c.plain && !c.value.is_null());
        if (col.is_plain(0)) {
            switch (c.type) {
            case ColumnType::Integer:
            case ColumnType::Bool:
            case ColumnType::Date:
            case ColumnType::DateTime: EXPECT_EQ(col.integer(0), c.stored); break;
            case ColumnType::Real: EXPECT_EQ(Value(col.real(0)), c.value); break;
            default: EXPECT_EQ(Value(std::string(col.text(0))), c.value);
            }
        }
        EXPECT_TRUE(col.is_null(1));
        EXPECT_FALSE(col.is_plain(1));
        EXPECT_TRUE(t.value(1, i).is_null());
    }
}

//! {"$datetime": text}.
inline Value local_datetime(const std::string& text) { return Value({{"$datetime", text}}); }

} // namespace qv::testing
