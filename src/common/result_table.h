#pragma once
// The result of one SQL statement: named, typed columns in the order of the select list, rows in the order
// the engine sent them, SQL NULL read as no value. Nothing is sorted or limited unless the caller asks.
//
// A connector does not build the table itself: it declares the columns to a ResultSink and then hands over
// one row after another as the engine delivers them. ResultTable is the sink that keeps them, one typed
// array per column; other sinks can stop early (a row limit) or pass rows on (a recorder).
#include "common/value.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

enum class ColumnType { Text, Integer, Real, Decimal, Bool, Date, DateTime, Other };

//! A column as the engine describes it, before any row.
struct ResultColumn {
    std::string name;
    ColumnType type = ColumnType::Text;
    bool operator==(const ResultColumn&) const = default;
};

//! One value as a connector hands it to a sink: none (SQL NULL), a number, a truth value, the engine's text
//! of the value, or a value of the engine's client that has no column form (a list, a map). Texts and
//! dynamic values are borrowed for the one call only.
class Cell {
public:
    enum class Kind : std::uint8_t { Null, Integer, Unsigned, Real, Bool, Text, Dynamic };

    //! SQL NULL.
    Cell() = default;
    static Cell null() { return Cell(); }
    static Cell integer(std::int64_t v) {
        Cell c(Kind::Integer);
        c.integer_ = v;
        return c;
    }
    static Cell unsigned_integer(std::uint64_t v) {
        Cell c(Kind::Unsigned);
        c.unsigned_ = v;
        return c;
    }
    static Cell real(double v) {
        Cell c(Kind::Real);
        c.real_ = v;
        return c;
    }
    static Cell boolean(bool v) {
        Cell c(Kind::Bool);
        c.bool_ = v;
        return c;
    }
    static Cell text(std::string_view v) {
        Cell c(Kind::Text);
        c.text_ = v;
        return c;
    }
    static Cell dynamic(const Value& v) {
        Cell c(Kind::Dynamic);
        c.dynamic_ = &v;
        return c;
    }

    Kind kind() const { return kind_; }
    std::int64_t as_integer() const { return integer_; }
    std::uint64_t as_unsigned() const { return unsigned_; }
    double as_real() const { return real_; }
    bool as_bool() const { return bool_; }
    std::string_view as_text() const { return text_; }
    const Value& as_dynamic() const { return *dynamic_; }
    //! The cell as a dynamic value.
    Value to_value() const;

private:
    explicit Cell(Kind kind)
        : kind_(kind) {}
    Kind kind_ = Kind::Null;
    union {
        std::int64_t integer_ = 0;
        std::uint64_t unsigned_;
        double real_;
        bool bool_;
        const Value* dynamic_;
    };
    std::string_view text_;
};

//! What a connector writes a statement's result into.
class ResultSink {
public:
    virtual ~ResultSink() = default;
    //! A result begins: its columns, before any of its rows. A later call begins a new result that replaces
    //! the earlier one (a text of several statements answers with its last result); an empty list stands for
    //! a statement without a result set.
    virtual void begin(std::vector<ResultColumn> columns) = 0;
    //! The next row: one cell per column, in column order. Returns false when no further row is wanted; the
    //! connector then stops reading (and stops the query where the engine lets it).
    virtual bool append_row(std::span<const Cell> row) = 0;
};

//! The values of one column. Integers, truth values, dates (days since 1970-01-01) and local date-times
//! (microseconds since 1970-01-01 00:00:00) share one integer array, reals have a double array, and texts
//! (Text, Decimal, Other) one byte arena with an end offset per row. SQL NULL is a bit of the null mask.
//! A cell the column's form cannot hold exactly (a text in an integer column, an integer above the signed
//! range, a date-time with a time zone, a list) is kept aside as the dynamic value the engine client
//! delivered; is_plain() tells.
class TableColumn {
public:
    TableColumn(std::string name, ColumnType type)
        : name_(std::move(name))
        , type_(type) {}

    const std::string& name() const { return name_; }
    ColumnType type() const { return type_; }
    void rename(std::string name) { name_ = std::move(name); }
    std::size_t size() const { return size_; }

    bool is_null(std::size_t row) const { return nulls_.test(row); }
    //! Neither NULL nor kept aside: the typed accessors below hold the value.
    bool is_plain(std::size_t row) const { return !nulls_.test(row) && !aside_rows_.test(row); }

    //! Integer, Bool (0 or 1), Date (days since 1970-01-01) and DateTime (microseconds since the epoch)
    //! columns; a plain cell only.
    std::int64_t integer(std::size_t row) const { return integers_[row]; }
    //! Real columns; a plain cell only.
    double real(std::size_t row) const { return reals_[row]; }
    //! Text, Decimal and Other columns; a plain cell only (the empty text otherwise). Decimals are the
    //! engine's exact text.
    std::string_view text(std::size_t row) const {
        const std::size_t begin = row ? ends_[row - 1] : 0;
        return std::string_view(bytes_).substr(begin, ends_[row] - begin);
    }
    //! The cell as the dynamic value the engine client delivers: none for NULL; integers and reals as
    //! numbers, truth values as bools, texts and decimals as texts, dates as "YYYY-MM-DD", local date-times
    //! as {"$datetime": "YYYY-MM-DDTHH:MM:SS.ffffff"}, a kept-aside cell as it was delivered.
    Value value(std::size_t row) const;

    void reserve(std::size_t rows);
    void append(const Cell& cell);

private:
    //! One bit per row, grown only when a bit is set.
    class Bits {
    public:
        bool test(std::size_t i) const {
            return (i >> 6) < words_.size() && (words_[i >> 6] >> (i & 63)) & 1u;
        }
        void set(std::size_t i) {
            if ((i >> 6) >= words_.size()) words_.resize((i >> 6) + 1);
            words_[i >> 6] |= std::uint64_t{1} << (i & 63);
        }
        bool any() const { return !words_.empty(); }

    private:
        std::vector<std::uint64_t> words_;
    };

    void append_null();
    void append_aside(Value v);
    void append_integer(std::int64_t v);
    void append_real(double v);
    void append_text(std::string_view v);
    void push_placeholder();

    std::string name_;
    ColumnType type_;
    std::size_t size_ = 0;
    std::vector<std::int64_t> integers_;
    std::vector<double> reals_;
    std::string bytes_;
    std::vector<std::size_t> ends_;
    Bits nulls_;
    Bits aside_rows_;
    std::vector<std::pair<std::size_t, Value>> aside_;  //!< by ascending row
};

//! The table a connector fills: the sink that keeps every row it is given, typed by column.
class ResultTable final : public ResultSink {
public:
    ResultTable() = default;
    //! A table that keeps at most `row_limit` rows and asks the connector to stop once it holds that many;
    //! limit_reached() then tells the caller that the result may have had more.
    explicit ResultTable(std::size_t row_limit)
        : row_limit_(row_limit) {}

    void begin(std::vector<ResultColumn> columns) override;
    bool append_row(std::span<const Cell> row) override;

    //! No columns and no rows: what a statement without a result set gives.
    bool empty() const { return columns_.empty() && rows_ == 0; }
    std::size_t row_count() const { return rows_; }
    std::size_t column_count() const { return columns_.size(); }
    bool limit_reached() const { return row_limit_ && rows_ >= *row_limit_; }

    const std::vector<TableColumn>& columns() const { return columns_; }
    const TableColumn& column(std::size_t c) const { return columns_[c]; }
    TableColumn& column(std::size_t c) { return columns_[c]; }
    //! The columns' names and types, in select order.
    std::vector<ResultColumn> column_specs() const;
    //! Position of the column named exactly `name` (the first one, should two share it).
    std::optional<std::size_t> column_index(std::string_view name) const;

    bool is_null(std::size_t row, std::size_t col) const { return columns_[col].is_null(row); }
    //! The cell of row `row` in column `col`, as the engine client delivers it (see TableColumn::value).
    Value value(std::size_t row, std::size_t col) const { return columns_[col].value(row); }
    //! One row's cells as dynamic values, in column order.
    std::vector<Value> row_values(std::size_t row) const;
    //! Every row as dynamic values, for the edges that need them (recordings, tests).
    std::vector<std::vector<Value>> to_values() const;

    //! A fixed-width text preview of the first `max_rows` rows, for the debug log; a value longer than
    //! `max_chars` characters (when not 0) is cut to that many.
    std::string preview(std::size_t max_rows = 20, std::size_t max_chars = 0) const;

private:
    std::vector<TableColumn> columns_;
    std::size_t rows_ = 0;
    std::optional<std::size_t> row_limit_;
};

//! "YYYY-MM-DD" of a day counted from 1970-01-01.
std::string date_text(std::int64_t days);
//! "YYYY-MM-DDTHH:MM:SS.ffffff" of a local date-time in microseconds since 1970-01-01 00:00:00.
std::string datetime_iso_text(std::int64_t micros);

} // namespace qv
