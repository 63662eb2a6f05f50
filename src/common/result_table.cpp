/*
 * Turns the cells a connector sends into compact typed columns and reads them back as dynamic
 * values or a text preview. Control runs from begin, which must come first, through append_row to
 * TableColumn::append, which parses or checks a cell against the column's type. A cell that does
 * not fit goes to a side list, with a placeholder in the typed array. So array index and row
 * number stay the same in a column, and value can consult the null and aside bits before it trusts
 * the array.
 */
#include "common/result_table.h"

#include "common/result_values.h"
#include "common/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>

namespace qv {

namespace {

using namespace std::chrono;

constexpr std::int64_t kMicrosPerDay = 86'400'000'000;

// Reads two ASCII digits at `at`, which the caller must have checked to leave both within the
// view; `out` stays untouched on failure.
bool two_digits(std::string_view s, size_t at, unsigned& out) {
    const char a = s[at], b = s[at + 1];
    if (a < '0' || a > '9' || b < '0' || b > '9') return false;
    out = static_cast<unsigned>((a - '0') * 10 + (b - '0'));
    return true;
}

//! Days since 1970-01-01 of "YYYY-MM-DD" (years 1 to 9999, a real calendar day); none for anything else,
//! so that date_text gives back exactly the text read.
std::optional<std::int64_t> parse_date(std::string_view s) {
    if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
    unsigned hi = 0, lo = 0, month = 0, day = 0;
    if (!two_digits(s, 0, hi) || !two_digits(s, 2, lo) || !two_digits(s, 5, month) || !two_digits(s, 8, day))
        return std::nullopt;
    // Two pairs make the year: "2024" gives 20 * 100 + 24. Year 0 is refused below, which also
    // turns away zero dates such as "0000-00-00".
    const int year_number = static_cast<int>(hi * 100 + lo);
    if (year_number == 0) return std::nullopt;
    const year_month_day ymd{year{year_number}, std::chrono::month{month}, std::chrono::day{day}};
    // The pairs alone would let through "2023-02-29" or month 13; ok() checks the month and the
    // length of that month, leap years included.
    if (!ymd.ok()) return std::nullopt;
    return sys_days(ymd).time_since_epoch().count();
}

//! Microseconds since the epoch of "YYYY-MM-DD HH:MM:SS[.f...]" ("T" also separates; at most six fraction
//! digits; a real calendar day and time of day); none for anything else.
std::optional<std::int64_t> parse_datetime(std::string_view s) {
    // The length test comes first because the separator tests and two_digits index the view
    // unchecked. The dashes of the date are left to parse_date.
    if (s.size() < 19 || (s[10] != ' ' && s[10] != 'T') || s[13] != ':' || s[16] != ':') return std::nullopt;
    const auto days = parse_date(s.substr(0, 10));
    unsigned h = 0, m = 0, sec = 0;
    if (!days || !two_digits(s, 11, h) || !two_digits(s, 14, m) || !two_digits(s, 17, sec) || h > 23 ||
        m > 59 || sec > 59)
        return std::nullopt;
    std::int64_t fraction = 0;
    if (s.size() > 19) {
        // A bare trailing point is refused, and 26 characters is the longest form: 19, the point
        // and six digits. A zone suffix such as "+02:00" fails here or in the digit loop.
        if (s[19] != '.' || s.size() == 20 || s.size() > 26) return std::nullopt;
        int digits = 0;
        for (char c : s.substr(20)) {
            if (c < '0' || c > '9') return std::nullopt;
            fraction = fraction * 10 + (c - '0');
            ++digits;
        }
        // Scales a short fraction to microseconds: ".5" is read as 5 with one digit, then
        // multiplied by ten five times to 500000.
        for (; digits < 6; ++digits) fraction *= 10;
    }
    // "1970-01-02 00:00:01.5" gives 86400000000 + 1000000 + 500000 = 86401500000. The 64-bit
    // factor matters, as the microseconds of a day do not fit in 32 bits.
    return *days * kMicrosPerDay + ((h * 60 + m) * 60 + sec) * std::int64_t{1'000'000} + fraction;
}

// Division rounding towards minus infinity, where C++ rounds towards zero; the correction
// subtracts 1 when there is a remainder and the signs differ. `b` must not be 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

} // namespace

std::string date_text(std::int64_t days) {
    const year_month_day ymd{sys_days{std::chrono::days{days}}};
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                       static_cast<unsigned>(ymd.day()));
}

std::string datetime_iso_text(std::int64_t micros) {
    // Flooring keeps the time of day non-negative before 1970: -1 microsecond gives day -1 and a
    // rest of 86399999999, hence "1969-12-31T23:59:59.999999".
    const std::int64_t days = floor_div(micros, kMicrosPerDay);
    std::int64_t rest = micros - days * kMicrosPerDay;
    const std::int64_t fraction = rest % 1'000'000;
    rest /= 1'000'000;
    return fmt::format("{}T{:02}:{:02}:{:02}.{:06}", date_text(days), rest / 3600, rest / 60 % 60, rest % 60,
                       fraction);
}

// The result owns its data: text is copied into a string and a dynamic value is copied from its
// pointer, so it may outlive the borrowed cell.
Value Cell::to_value() const {
    switch (kind_) {
    case Kind::Null: return Value();
    case Kind::Integer: return Value(integer_);
    case Kind::Unsigned: return Value(unsigned_);
    case Kind::Real: return Value(real_);
    case Kind::Bool: return Value(bool_);
    case Kind::Text: return Value(std::string(text_));
    case Kind::Dynamic: return *dynamic_;
    }
    return Value();
}

// --- TableColumn ------------------------------------------------------------------------------------------

void TableColumn::reserve(std::size_t rows) {
    // Only the array that this type uses is reserved; the default covers Integer, Bool, Date and
    // DateTime. For texts that is the end offsets, not the bytes.
    switch (type_) {
    case ColumnType::Real: reals_.reserve(rows); break;
    case ColumnType::Text:
    case ColumnType::Decimal:
    case ColumnType::Other: ends_.reserve(rows); break;
    default: integers_.reserve(rows);
    }
}

// Adds a filler entry so that later rows keep their index. For texts it repeats the current end
// offset, which makes this row empty and gives the next row its correct start.
void TableColumn::push_placeholder() {
    switch (type_) {
    case ColumnType::Real: reals_.push_back(0); break;
    case ColumnType::Text:
    case ColumnType::Decimal:
    case ColumnType::Other: ends_.push_back(bytes_.size()); break;
    default: integers_.push_back(0);
    }
    ++size_;
}

void TableColumn::append_null() {
    // The bit must be set before push_placeholder, which advances size_ past this row.
    nulls_.set(size_);
    push_placeholder();
}

void TableColumn::append_aside(Value v) {
    if (v.is_null()) return append_null();
    aside_rows_.set(size_);
    // Rows are only ever appended, so aside_ stays sorted by row, as the binary search in value
    // requires.
    aside_.emplace_back(size_, std::move(v));
    push_placeholder();
}

void TableColumn::append_integer(std::int64_t v) {
    integers_.push_back(v);
    ++size_;
}

void TableColumn::append_real(double v) {
    reals_.push_back(v);
    ++size_;
}

void TableColumn::append_text(std::string_view v) {
    bytes_.append(v);
    ends_.push_back(bytes_.size());
    ++size_;
}

// Stores one cell as exactly one row: each path ends in a single append helper. NULL is handled
// before the type is looked at; a kind the column has no case for leaves the switch and is kept
// aside.
void TableColumn::append(const Cell& cell) {
    using Kind = Cell::Kind;
    if (cell.kind() == Kind::Null) return append_null();
    switch (type_) {
    case ColumnType::Integer:
        if (cell.kind() == Kind::Integer) return append_integer(cell.as_integer());
        if (cell.kind() == Kind::Unsigned && cell.as_unsigned() <= std::numeric_limits<std::int64_t>::max())
            return append_integer(static_cast<std::int64_t>(cell.as_unsigned()));
        if (cell.kind() == Kind::Text) {
            const std::string_view t = cell.as_text();
            std::int64_t i = 0;
            const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), i);
            // The whole text must be consumed, so "12abc" is not taken as 12.
            // "9223372036854775808" overflows here and is kept aside as the unsigned number
            // integer_value makes of it.
            if (ec == std::errc() && end == t.data() + t.size()) return append_integer(i);
            return append_aside(integer_value(t));
        }
        break;
    case ColumnType::Real:
        if (cell.kind() == Kind::Real) return append_real(cell.as_real());
        if (cell.kind() == Kind::Text) {
            const std::string_view t = cell.as_text();
            double d = 0;
            const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
            if (ec == std::errc() && end == t.data() + t.size()) return append_real(d);
            Value v = real_value(t);  // "Infinity", "NaN" and the rest of the engines' spellings
            if (v.is_number_float()) return append_real(v.get<double>());
            return append_aside(std::move(v));
        }
        break;
    case ColumnType::Bool:
        if (cell.kind() == Kind::Bool) return append_integer(cell.as_bool() ? 1 : 0);
        break;
    case ColumnType::Date:
        if (cell.kind() == Kind::Text) {
            if (const auto days = parse_date(cell.as_text())) return append_integer(*days);
        }
        break;
    case ColumnType::DateTime:
        if (cell.kind() == Kind::Text) {
            // "0000-00-00 00:00:00" fails here for its year, datetime_value turns it into null,
            // and append_aside records that as an ordinary NULL.
            if (const auto micros = parse_datetime(cell.as_text())) return append_integer(*micros);
            return append_aside(datetime_value(cell.as_text()));  // none for a zero date, else as delivered
        }
        break;
    case ColumnType::Text:
    case ColumnType::Decimal:
    case ColumnType::Other:
        if (cell.kind() == Kind::Text) return append_text(cell.as_text());
        break;
    }
    // Reached by mismatched kinds, such as an integer in a Real column, and by date texts that
    // parse_date refuses; they keep their delivered kind instead of being converted.
    append_aside(cell.to_value());
}

Value TableColumn::value(std::size_t row) const {
    // Both bit tests must precede the array reads, since a placeholder looks like a real 0 or an
    // empty text.
    if (nulls_.test(row)) return Value();
    if (aside_rows_.test(row)) {
        // The aside bit guarantees an entry for this row, so the search result is dereferenced
        // without an end check.
        const auto it = std::lower_bound(aside_.begin(), aside_.end(), row,
                                         [](const auto& entry, std::size_t r) { return entry.first < r; });
        return it->second;
    }
    switch (type_) {
    case ColumnType::Integer: return Value(integers_[row]);
    case ColumnType::Real: return Value(reals_[row]);
    case ColumnType::Bool: return Value(integers_[row] != 0);
    case ColumnType::Date: return Value(date_text(integers_[row]));
    case ColumnType::DateTime: {
        Value v = Value::object();
        v["$datetime"] = datetime_iso_text(integers_[row]);
        return v;
    }
    case ColumnType::Text:
    case ColumnType::Decimal:
    case ColumnType::Other: return Value(std::string(text(row)));
    }
    return Value();
}

// --- ResultTable ------------------------------------------------------------------------------------------

void ResultTable::begin(std::vector<ResultColumn> columns) {
    // Drops the columns and rows of any earlier result; the row limit stays in force for the new
    // one.
    columns_.clear();
    rows_ = 0;
    columns_.reserve(columns.size());
    for (auto& c : columns) columns_.emplace_back(std::move(c.name), c.type);
}

// The width is checked even when the table is full. With a limit of 3, the third row is stored and
// already answers false; a fourth would be dropped. A limit of 0 stores nothing.
bool ResultTable::append_row(std::span<const Cell> row) {
    if (row.size() != columns_.size())
        throw std::logic_error(
            fmt::format("a result row of {} cells for {} columns", row.size(), columns_.size()));
    if (limit_reached()) return false;
    for (std::size_t c = 0; c < row.size(); ++c) columns_[c].append(row[c]);
    ++rows_;
    return !limit_reached();
}

std::vector<ResultColumn> ResultTable::column_specs() const {
    std::vector<ResultColumn> specs;
    specs.reserve(columns_.size());
    for (const auto& c : columns_) specs.push_back({c.name(), c.type()});
    return specs;
}

std::optional<std::size_t> ResultTable::column_index(std::string_view name) const {
    for (std::size_t i = 0; i < columns_.size(); ++i)
        if (columns_[i].name() == name) return i;
    return std::nullopt;
}

std::vector<Value> ResultTable::row_values(std::size_t row) const {
    std::vector<Value> values;
    values.reserve(columns_.size());
    for (const auto& c : columns_) values.push_back(c.value(row));
    return values;
}

std::vector<std::vector<Value>> ResultTable::to_values() const {
    std::vector<std::vector<Value>> rows;
    rows.reserve(rows_);
    for (std::size_t r = 0; r < rows_; ++r) rows.push_back(row_values(r));
    return rows;
}

// Formats all shown cells first, because the column widths must be known before the first line is
// written. Widths count characters, not bytes, and cells are right-aligned, two spaces apart.
std::string ResultTable::preview(std::size_t max_rows, std::size_t max_chars) const {
    const std::size_t n = std::min(max_rows, rows_);
    auto cell = [max_chars](const Value& v) {
        std::string text = v.is_null()           ? std::string("None")
                           : v.is_string()       ? v.get<std::string>()
                           : v.is_number_float() ? py_float(v.get<double>())
                                                 : v.dump();
        // Cutting goes through UTF-32 so that a multi-byte character is never split; texts within
        // the limit skip the conversion. Column names are not cut.
        if (max_chars && char_count(text) > max_chars) {
            const std::u32string chars = utf8_decode(text);
            text = utf8_encode(std::u32string_view(chars).substr(0, max_chars));
        }
        return text;
    };
    std::vector<std::vector<std::string>> texts(columns_.size());
    std::vector<std::size_t> width(columns_.size());
    for (std::size_t c = 0; c < columns_.size(); ++c) {
        width[c] = char_count(columns_[c].name());
        for (std::size_t r = 0; r < n; ++r) {
            texts[c].push_back(cell(columns_[c].value(r)));
            width[c] = std::max(width[c], char_count(texts[c].back()));
        }
    }
    auto pad = [](const std::string& s, std::size_t w) {
        const std::size_t len = char_count(s);
        return len < w ? std::string(w - len, ' ') + s : s;
    };
    std::string out;
    for (std::size_t c = 0; c < columns_.size(); ++c)
        out += (c ? "  " : "") + pad(columns_[c].name(), width[c]);
    for (std::size_t r = 0; r < n; ++r) {
        out += '\n';
        for (std::size_t c = 0; c < columns_.size(); ++c) out += (c ? "  " : "") + pad(texts[c][r], width[c]);
    }
    return out;
}

} // namespace qv
