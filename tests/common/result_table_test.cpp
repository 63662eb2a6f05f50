// Result tables: how each cell a connector hands over is stored in its typed column and read back.
#include "common/result_table.h"

#include <gtest/gtest.h>

#include <limits>

namespace qv {
namespace {

Value local_datetime(const std::string& text) { return Value({{"$datetime", text}}); }

struct CellCase {
    ColumnType type;
    Cell cell;
    Value value;  //!< what value() gives back
    bool plain;   //!< kept in the column's own form (not NULL, not aside)
};

// The text cells of every case point into this, as a connector's cells point into its reply.
const std::vector<std::string> kTexts = {
    "42", "-9223372036854775808", "18446744073709551615", "99999999999999999999", "4x", "1.5", "-Infinity",
    "nan?", "12.50", "2024-02-29", "1969-12-31", "0001-01-01", "9999-12-31", "2023-02-29", "0044-03-15 BC",
    "infinity", "0000-00-00", "2024-02-29 23:59:59.123456", "1969-12-31 23:59:59.5", "2024-02-29T01:02:03",
    "0000-00-00 00:00:00", "2024-03-05 07:08:09+02", "2024-03-05 07:08:09.1234567", "2024-13-01 00:00:00",
    "Grüße", ""};
Cell text(size_t i) { return Cell::text(kTexts[i]); }

TEST(ResultTable, EachCellIsStoredInItsColumnsFormOrKeptAsDelivered) {
    const Value list = Value::array({1, "two"});
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<CellCase> cases = {
        // Integers: signed 64-bit in the array; what does not fit stays as the engine client gave it.
        {ColumnType::Integer, text(0), 42, true},
        {ColumnType::Integer, text(1), std::numeric_limits<std::int64_t>::min(), true},
        {ColumnType::Integer, text(2), 18446744073709551615ull, false},
        {ColumnType::Integer, text(3), "99999999999999999999", false},
        {ColumnType::Integer, text(4), "4x", false},
        {ColumnType::Integer, Cell::integer(-7), -7, true},
        {ColumnType::Integer, Cell::unsigned_integer(7), 7, true},
        {ColumnType::Integer, Cell::unsigned_integer(18446744073709551615ull), 18446744073709551615ull, false},
        {ColumnType::Integer, Cell::real(2.5), 2.5, false},
        // Reals.
        {ColumnType::Real, text(5), 1.5, true},
        {ColumnType::Real, text(6), -inf, true},
        {ColumnType::Real, text(7), "nan?", false},
        {ColumnType::Real, Cell::real(0.25), 0.25, true},
        {ColumnType::Real, Cell::integer(3), 3, false},
        // Decimals and texts keep the engine's exact text.
        {ColumnType::Decimal, text(8), "12.50", true},
        {ColumnType::Text, text(24), "Grüße", true},
        {ColumnType::Text, text(25), "", true},
        {ColumnType::Other, text(5), "1.5", true},
        {ColumnType::Text, Cell::integer(5), 5, false},
        {ColumnType::Other, Cell::dynamic(list), list, false},
        // Truth values.
        {ColumnType::Bool, Cell::boolean(true), true, true},
        {ColumnType::Bool, Cell::boolean(false), false, true},
        {ColumnType::Bool, text(0), "42", false},
        // Dates: a real calendar day of years 1 to 9999; anything else as the engine wrote it.
        {ColumnType::Date, text(9), "2024-02-29", true},
        {ColumnType::Date, text(10), "1969-12-31", true},
        {ColumnType::Date, text(11), "0001-01-01", true},
        {ColumnType::Date, text(12), "9999-12-31", true},
        {ColumnType::Date, text(13), "2023-02-29", false},
        {ColumnType::Date, text(14), "0044-03-15 BC", false},
        {ColumnType::Date, text(15), "infinity", false},
        {ColumnType::Date, text(16), "0000-00-00", false},
        // Local date-times: microseconds; a zero date-time reads as no value.
        {ColumnType::DateTime, text(17), local_datetime("2024-02-29T23:59:59.123456"), true},
        {ColumnType::DateTime, text(18), local_datetime("1969-12-31T23:59:59.500000"), true},
        {ColumnType::DateTime, text(19), local_datetime("2024-02-29T01:02:03.000000"), true},
        {ColumnType::DateTime, text(20), Value(), false},
        {ColumnType::DateTime, text(21), "2024-03-05 07:08:09+02", false},
        {ColumnType::DateTime, text(22), "2024-03-05 07:08:09.1234567", false},
        {ColumnType::DateTime, text(23), local_datetime("2024-13-01T00:00:00.000000"), false},
        {ColumnType::DateTime, text(15), "infinity", false},
    };
    // One table per case, each with the case's cell between two NULLs: the null mask, the aside rows and
    // the text offsets must all stay in step.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.dump());
        ResultTable t;
        t.begin({{"n", ColumnType::Integer}, {"x", c.type}});
        EXPECT_TRUE(t.append_row(std::vector<Cell>{Cell::integer(0), Cell::null()}));
        EXPECT_TRUE(t.append_row(std::vector<Cell>{Cell::integer(1), c.cell}));
        EXPECT_TRUE(t.append_row(std::vector<Cell>{Cell::integer(2), Cell::null()}));
        ASSERT_EQ(t.row_count(), 3u);
        const TableColumn& col = t.column(1);
        EXPECT_EQ(t.value(1, 1), c.value);
        EXPECT_EQ(col.is_plain(1), c.plain);
        EXPECT_EQ(col.is_null(1), c.value.is_null());
        for (size_t r : {0u, 2u}) {
            EXPECT_TRUE(col.is_null(r));
            EXPECT_TRUE(t.value(r, 1).is_null());
            EXPECT_EQ(t.value(r, 0), static_cast<int>(r));
        }
    }
}

TEST(ResultTable, TypedAccessorsHoldTheStoredForm) {
    ResultTable t;
    t.begin({{"d", ColumnType::Date}, {"ts", ColumnType::DateTime}, {"b", ColumnType::Bool}, {"s", ColumnType::Text}});
    t.append_row(std::vector<Cell>{Cell::text("1970-01-02"), Cell::text("1969-12-31 23:59:59.999999"),
                                   Cell::boolean(true), Cell::text("abc")});
    t.append_row(std::vector<Cell>{Cell::null(), Cell::text("1970-01-01 00:00:01"), Cell::boolean(false),
                                   Cell::text("")});
    t.append_row(std::vector<Cell>{Cell::null(), Cell::null(), Cell::null(), Cell::text("de")});
    EXPECT_EQ(t.column(0).integer(0), 1);
    EXPECT_EQ(t.column(1).integer(0), -1);
    EXPECT_EQ(t.column(1).integer(1), 1'000'000);
    EXPECT_EQ(t.column(2).integer(0), 1);
    EXPECT_EQ(t.column(2).integer(1), 0);
    EXPECT_EQ(t.column(3).text(0), "abc");
    EXPECT_EQ(t.column(3).text(1), "");
    EXPECT_EQ(t.column(3).text(2), "de");
    EXPECT_EQ(date_text(-719162), "0001-01-01");
    EXPECT_EQ(datetime_iso_text(-1), "1969-12-31T23:59:59.999999");
}

TEST(ResultTable, ShapesLimitsAndLookups) {
    ResultTable t;
    EXPECT_TRUE(t.empty());
    t.begin({{"a", ColumnType::Integer}, {"b", ColumnType::Text}, {"a", ColumnType::Real}});
    EXPECT_FALSE(t.empty());  // columns without rows
    EXPECT_EQ(t.column_index("a"), 0u);
    EXPECT_EQ(t.column_index("b"), 1u);
    EXPECT_EQ(t.column_index("B"), std::nullopt);
    t.append_row(std::vector<Cell>{Cell::integer(1), Cell::text("x"), Cell::real(0.5)});
    EXPECT_EQ(t.row_values(0), (std::vector<Value>{1, "x", 0.5}));
    EXPECT_THROW(t.append_row(std::vector<Cell>{Cell::integer(1)}), std::logic_error);

    // A later result replaces the earlier one; no columns stands for a statement without a result set.
    t.begin({{"only", ColumnType::Text}});
    EXPECT_EQ(t.column_specs(), (std::vector<ResultColumn>{{"only", ColumnType::Text}}));
    EXPECT_EQ(t.row_count(), 0u);
    t.begin({});
    EXPECT_TRUE(t.empty());

    // A row limit keeps that many rows and asks for no more.
    ResultTable limited(2);
    limited.begin({{"n", ColumnType::Integer}});
    EXPECT_TRUE(limited.append_row(std::vector<Cell>{Cell::integer(1)}));
    EXPECT_FALSE(limited.limit_reached());
    EXPECT_FALSE(limited.append_row(std::vector<Cell>{Cell::integer(2)}));
    EXPECT_TRUE(limited.limit_reached());
    EXPECT_FALSE(limited.append_row(std::vector<Cell>{Cell::integer(3)}));
    EXPECT_EQ(limited.to_values(), (std::vector<std::vector<Value>>{{1}, {2}}));
}

TEST(ResultTable, PreviewForTheDebugLog) {
    ResultTable t;
    t.begin({{"CITY", ColumnType::Text}, {"F000_N", ColumnType::Real}, {"AT", ColumnType::DateTime}});
    t.append_row(std::vector<Cell>{Cell::text("Köln"), Cell::real(0.1), Cell::text("2024-03-05 07:08:09")});
    t.append_row(std::vector<Cell>{Cell::null(), Cell::real(1e22), Cell::null()});
    t.append_row(std::vector<Cell>{Cell::text("x"), Cell::real(2), Cell::null()});
    EXPECT_EQ(t.preview(2), "CITY  F000_N                                          AT\n"
                            "Köln     0.1  {\"$datetime\":\"2024-03-05T07:08:09.000000\"}\n"
                            "None   1e+22                                        None");
    // Values cut to a width, counted in characters.
    EXPECT_EQ(t.preview(1, 3), "CITY  F000_N   AT\n"
                               " Köl     0.1  {\"$");
}

} // namespace
} // namespace qv
