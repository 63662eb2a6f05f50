#include "render/mddataset.h"

#include "common/large_buffer.h"
#include "common/text.h"
#include "common/xml_escape.h"
#include "render/cell_xml.h"
#include "render/member_xml.h"
#include "render/number_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

namespace qv::render {

namespace {

constexpr std::string_view kMeasures = "Measures";
constexpr std::string_view kAllMarker = "[All]";
constexpr std::string_view kNormTupleSetNs = "http://schemas.microsoft.com/analysisservices/2003/xmla";
constexpr std::string_view kMdDataSetNs = "urn:schemas-microsoft-com:xml-analysis:mddataset";

//! A line break followed by `n` blanks.
std::string_view line(size_t n) {
    static const std::string text = "\n" + std::string(40, ' ');
    return std::string_view(text).substr(0, n + 1);
}

void append_number(std::string& out, std::uint64_t n) {
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, res.ptr);
}

bool text_column(ColumnType type) {
    return type == ColumnType::Text || type == ColumnType::Decimal || type == ColumnType::Other;
}

//! A cell that the column does not hold as text, in the text form a user reads.
std::string value_text(const Value& v) {
    if (v.is_string())
        return v.get<std::string>();
    if (v.is_number_float())
        return py_float(v.get<double>());
    if (v.is_boolean())
        return v.get<bool>() ? "True" : "False";
    if (v.is_object() && v.contains("$datetime") && v["$datetime"].is_string()) {
        std::string t = v["$datetime"].get<std::string>();
        std::replace(t.begin(), t.end(), 'T', ' ');
        return t;
    }
    return v.dump();
}

template <class T>
std::vector<T> without_repeats(const std::vector<T>& items) {
    std::vector<T> out;
    for (const auto& item : items)
        if (std::find(out.begin(), out.end(), item) == out.end())
            out.push_back(item);
    return out;
}

//! The level key of a measure key: the text after its first "_".
std::string_view measure_level_key(std::string_view measure_key) {
    const size_t cut = measure_key.find('_');
    return cut == std::string_view::npos ? measure_key : measure_key.substr(cut + 1);
}

//! Whether a table indexed by key, `span` slots for `entries` entries, is worth its memory: at most a few
//! slots per entry, or small anyway.
bool dense_span(std::uint64_t span, size_t entries) {
    return span <= 4 * static_cast<std::uint64_t>(entries) + 65536;
}

// --- level columns -----------------------------------------------------------------------------------------

//! One level column of the result as the reply reads it, its distinct values ranked in code point order.
class LevelColumn {
public:
    LevelColumn(std::string key, const TableColumn* column, size_t rows)
        : key_(std::move(key)) {
        ranks_.resize(rows);
        if (rows == 0)
            return;
        std::unordered_map<std::string_view, std::uint32_t> ids;
        std::string_view previous;
        std::uint32_t previous_id = 0;
        for (size_t r = 0; r < rows; ++r) {
            const std::string_view v = read(*column, r);
            if (r > 0 && v == previous) {
                ranks_[r] = previous_id;
                continue;
            }
            const auto [it, added] = ids.try_emplace(v, static_cast<std::uint32_t>(values_.size()));
            if (added)
                values_.push_back(v);
            ranks_[r] = previous_id = it->second;
            previous = v;
        }
        // Ids in order of first sight -> ranks in code point order (UTF-8 byte order is code point order).
        std::vector<std::uint32_t> order(values_.size());
        for (std::uint32_t i = 0; i < order.size(); ++i)
            order[i] = i;
        std::sort(order.begin(), order.end(), [&](auto a, auto b) { return values_[a] < values_[b]; });
        std::vector<std::uint32_t> rank_of_id(values_.size());
        std::vector<std::string_view> sorted(values_.size());
        for (std::uint32_t rank = 0; rank < order.size(); ++rank) {
            rank_of_id[order[rank]] = rank;
            sorted[rank] = values_[order[rank]];
        }
        values_ = std::move(sorted);
        for (auto& r : ranks_)
            r = rank_of_id[r];
    }

    const std::string& key() const { return key_; }
    std::uint32_t rank(size_t row) const { return ranks_[row]; }
    std::string_view value(std::uint32_t rank) const { return values_[rank]; }
    bool rolled_up(std::uint32_t rank) const { return values_[rank].empty(); }
    size_t cardinality() const { return values_.size(); }

private:
    //! The value of a row: "[All]" is a rolled-up level, an empty or missing value the empty marker.
    std::string_view read(const TableColumn& column, size_t row) {
        if (column.is_null(row))
            return kEmptyValue;
        std::string_view v;
        if (column.is_plain(row) && text_column(column.type())) {
            v = column.text(row);
        } else {
            owned_.push_back(value_text(column.value(row)));
            v = owned_.back();
        }
        if (v == kAllMarker)
            return kRolledUp;
        if (v.empty())
            return kEmptyValue;
        return v;
    }

    std::string key_;
    std::vector<std::uint32_t> ranks_;
    std::vector<std::string_view> values_;
    std::deque<std::string> owned_;
};

//! The level columns the axes read, each made once.
class LevelColumns {
public:
    explicit LevelColumns(const ResultTable& table)
        : table_(table) {}

    const LevelColumn& get(const std::string& key) {
        auto& slot = columns_[key];
        if (!slot) {
            const auto index = table_.column_index(key);
            if (!index && table_.row_count() > 0)
                throw std::runtime_error(fmt::format("The result has no column for the level '{}'", key));
            slot = std::make_unique<LevelColumn>(key, index ? &table_.column(*index) : nullptr,
                                                 table_.row_count());
        }
        return *slot;
    }

private:
    const ResultTable& table_;
    std::unordered_map<std::string, std::unique_ptr<LevelColumn>> columns_;
};

// --- axis descriptions -------------------------------------------------------------------------------------

void hierarchy_info(std::string& out, std::string_view unique_name) {
    static constexpr std::pair<std::string_view, std::string_view> kProperties[] = {
        {"UName", "MEMBER_UNIQUE_NAME]\" type=\"xsd:string"},
        {"Caption", "MEMBER_CAPTION]\" type=\"xsd:string"},
        {"LName", "LEVEL_UNIQUE_NAME]\" type=\"xsd:string"},
        {"LNum", "LEVEL_NUMBER]\" type=\"xsd:int"},
        {"DisplayInfo", "DISPLAY_INFO]\" type=\"xsd:unsignedInt"},
        {"PARENT_UNIQUE_NAME", "PARENT_UNIQUE_NAME]\" type=\"xsd:string"},
        {"HIERARCHY_UNIQUE_NAME", "HIERARCHY_UNIQUE_NAME]\" type=\"xsd:string"},
    };
    out += line(20);
    out += "<HierarchyInfo name=\"";
    out += unique_name;
    out += "\">";
    for (const auto& [element, property] : kProperties) {
        out += line(24);
        out += '<';
        out += element;
        out += " name=\"";
        out += unique_name;
        out += ".[";
        out += property;
        out += "\"/>";
    }
    out += line(20);
    out += "</HierarchyInfo>";
}

//! "[dimension].[H]" with H escaped.
std::string dimension_unique_name(std::string_view hierarchy) {
    std::string out = "[dimension].[";
    append_escaped_xml(out, hierarchy);
    out += ']';
    return out;
}

//! The AxisInfo element of an axis holding `unique_names` (in tuple order); empty when it holds none.
std::string axis_info(std::string_view axis_name, const std::vector<std::string>& unique_names) {
    if (unique_names.empty())
        return {};
    std::string out = "<AxisInfo name=\"";
    out += axis_name;
    out += "\">";
    for (const auto& u : unique_names)
        hierarchy_info(out, u);
    out += line(16);
    out += "</AxisInfo>";
    return out;
}

// --- axes --------------------------------------------------------------------------------------------------

//! One axis of the statement (COLUMNS or ROWS): its fields, its tuples in reply order and the members of each
//! of its hierarchies.
//!
//! The tuples are the distinct combinations of the axis's levels in the result, sorted level by level, paired
//! with the axis's measures where the statement puts them. A tuple of level values d and measure m stands at
//!     group_start(d) * K + m * group_size(d) + (d - group_start(d))
//! where K is the number of measures and a group holds the tuples that agree on the levels before the
//! measures; with the measures last every group is one tuple, with the measures first all tuples are one
//! group.
class Axis {
public:
    Axis(std::string name, const std::vector<std::string>& fields, const std::vector<std::string>& measure_keys,
         LevelColumns& level_columns, const CubeModel& cube, size_t result_rows)
        : name_(std::move(name)) {
        for (const auto& field : without_repeats(fields)) {
            layout_.push_back(field);
            if (field == kMeasures) {
                has_measures_ = true;
                measures_at_ = dims_.size();
                layout_dim_.push_back(npos);
            } else {
                layout_dim_.push_back(dims_.size());
                dims_.push_back(&level_columns.get(field));
            }
        }
        if (layout_.empty())
            return;
        if (has_measures_) {
            measures_ = without_repeats(measure_keys);
            if (!dims_.empty())
                std::sort(measures_.begin(), measures_.end());
        }
        find_tuples(result_rows);
        lay_out_rows();
        find_hierarchies(cube);
        find_members();
    }

    bool present() const { return !layout_.empty(); }
    bool has_measures() const { return has_measures_; }
    //! The measure keys of the axis, in tuple order.
    const std::vector<std::string>& measures() const { return measures_; }
    //! The number of tuples.
    size_t size() const { return rows_.size(); }
    //! The position of the tuple of result row `row` with the axis measure `m` (0 on an axis without measures).
    std::uint64_t position(size_t row, std::uint32_t m) const {
        if (dims_.empty())
            return m;
        const std::uint32_t d = tuple_of_row_[row];
        if (!has_measures_)
            return d;
        const std::uint64_t start = group_start_[d];
        return start * measures_.size() + std::uint64_t{m} * group_size_[d] + (d - start);
    }
    //! The layout of the axis's fields, "Measures" included.
    const std::vector<std::string>& layout() const { return layout_; }

    std::vector<std::string> hierarchy_unique_names() const {
        std::vector<std::string> out;
        for (const auto& h : hierarchies_)
            out.push_back(h.names ? h.names->unique_name : std::string("[Measures]"));
        return out;
    }

    //! A generous estimate of the Axis element's size: what is reserved and never touched costs nothing.
    size_t estimated_size() const {
        return 256 + rows_.size() * (32 + 96 * hierarchies_.size()) + entry_count_ * 640;
    }

    //! Appends the Axis element: the tuples as references to the members, then the members.
    void write(std::string& out, const MemberWriter& members) const {
        out += "<Axis name=\"";
        out += name_;
        out += "\">";
        out += line(28);
        out += "<NormTupleSet xmlns=\"";
        out += kNormTupleSetNs;
        out += "\">";
        out += line(32);
        out += "<NormTuples>";
        std::string key;
        for (size_t t = 0; t < rows_.size(); ++t) {
            if (t)
                out += ' ';
            out += "<NormTuple>";
            for (const auto& h : hierarchies_) {
                // The key ends at the deepest level that is not rolled up; a tuple rolled up in every level
                // keeps the top level alone, the key of the All member.
                key.clear();
                for (size_t i = 0; i < h.present.size(); ++i) {
                    const size_t column = h.present[i];
                    const std::uint32_t v = value(t, column);
                    if (i > 0 && rolled_up(column, v))
                        continue;
                    append_key(key, v);
                }
                const auto it = h.ordinals.find(key);
                if (it == h.ordinals.end())
                    continue; // no member of this hierarchy in this tuple
                out += "<MemberRef><MemberOrdinal>";
                append_number(out, it->second);
                out += "</MemberOrdinal><MemberDispInfo>0</MemberDispInfo></MemberRef>";
            }
            out += "</NormTuple>";
        }
        out += "</NormTuples>";
        out += line(32);
        out += "<MembersLookup>";
        std::vector<std::string_view> keys;
        for (const auto& h : hierarchies_) {
            out += "<Members xmlns=\"";
            out += kMdDataSetNs;
            out += "\">";
            for (size_t e = 0; e < h.entries.size(); ++e) {
                if (e)
                    out += ' ';
                const Entry& entry = h.entries[e];
                const auto& parents = h.parents[entry.field];
                if (!h.names) {
                    members.measure(out, measures_[value(entry.row, parents.front())]);
                    continue;
                }
                keys.clear();
                for (const size_t column : parents)
                    keys.push_back(dims_[layout_dim_[column]]->value(value(entry.row, column)));
                members.member(out, *h.names, keys);
            }
            out += "</Members>";
        }
        out += "</MembersLookup>";
        out += line(28);
        out += "</NormTupleSet>";
        out += line(24);
        out += "</Axis>";
    }

private:
    static constexpr size_t npos = static_cast<size_t>(-1);

    struct Row {
        std::uint32_t d; //!< distinct level tuple
        std::uint32_t m; //!< measure
    };
    struct Entry {
        std::uint32_t row;   //!< the tuple that lists the member
        std::uint32_t field; //!< the member's level among its hierarchy's fields on the axis
    };
    struct Hierarchy {
        std::string name;
        std::optional<HierarchyNames> names;           //!< none for the measures
        std::vector<size_t> fields;                    //!< layout positions of its fields, in axis order
        std::vector<std::vector<size_t>> parents;      //!< per field: layout positions of its levels, top first
        std::vector<size_t> present;                   //!< layout positions of its levels, top first
        std::vector<Entry> entries;                    //!< its members, by ordinal
        std::unordered_map<std::string, std::uint32_t> ordinals; //!< key -> ordinal (a key listed twice: the last)
    };

    //! The value of tuple `t` at layout position `column`: a measure index or a level value's rank.
    std::uint32_t value(size_t t, size_t column) const {
        const Row& row = rows_[t];
        if (layout_dim_[column] == npos)
            return row.m;
        return dims_[layout_dim_[column]]->rank(representative_[row.d]);
    }
    bool rolled_up(size_t column, std::uint32_t v) const {
        return layout_dim_[column] != npos && dims_[layout_dim_[column]]->rolled_up(v);
    }
    static void append_key(std::string& key, std::uint32_t v) {
        key.append(reinterpret_cast<const char*>(&v), sizeof v);
    }

    //! The distinct level tuples of the result rows, sorted level by level.
    void find_tuples(size_t result_rows) {
        if (dims_.empty())
            return;
        tuple_of_row_.resize(result_rows);
        if (result_rows == 0)
            return;
        // Each row's tuple as one number in mixed radix (order-preserving), or as bytes when that overflows.
        bool fits = true;
        unsigned __int128 span = 1;
        for (const auto* level : dims_) {
            span *= std::max<size_t>(level->cardinality(), 1);
            if (span > std::numeric_limits<std::uint64_t>::max())
                fits = false;
        }
        if (fits) {
            std::vector<std::uint64_t> keys(result_rows);
            for (size_t r = 0; r < result_rows; ++r) {
                std::uint64_t k = 0;
                for (const auto* level : dims_)
                    k = k * level->cardinality() + level->rank(r);
                keys[r] = k;
            }
            if (dense_span(static_cast<std::uint64_t>(span), result_rows))
                number_tuples_directly(keys, static_cast<std::uint64_t>(span));
            else
                number_tuples(keys);
        } else {
            std::vector<std::string> keys(result_rows);
            for (size_t r = 0; r < result_rows; ++r)
                for (const auto* level : dims_) {
                    const std::uint32_t v = level->rank(r);
                    const char be[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                                        static_cast<char>(v >> 8), static_cast<char>(v)};
                    keys[r].append(be, 4);
                }
            number_tuples(keys);
        }
    }

    //! Numbers the tuples through a table indexed by key: keys that span not much more than the rows need no
    //! sort (an axis of a few levels, each of a few thousand values).
    void number_tuples_directly(const std::vector<std::uint64_t>& keys, std::uint64_t span) {
        constexpr std::uint32_t kAbsent = std::numeric_limits<std::uint32_t>::max();
        std::vector<std::uint32_t> tuple_of_key(span, kAbsent);
        for (const std::uint64_t k : keys)
            tuple_of_key[k] = 0;
        std::uint32_t count = 0;
        for (auto& t : tuple_of_key)
            if (t != kAbsent)
                t = count++;
        representative_.resize(count);
        for (size_t r = 0; r < keys.size(); ++r) {
            const std::uint32_t d = tuple_of_key[keys[r]];
            tuple_of_row_[r] = d;
            representative_[d] = static_cast<std::uint32_t>(r);
        }
    }

    template <class Key>
    void number_tuples(const std::vector<Key>& keys) {
        std::vector<Key> distinct = keys;
        std::sort(distinct.begin(), distinct.end());
        distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
        representative_.resize(distinct.size());
        for (size_t r = 0; r < keys.size(); ++r) {
            const auto d = static_cast<std::uint32_t>(
                std::lower_bound(distinct.begin(), distinct.end(), keys[r]) - distinct.begin());
            tuple_of_row_[r] = d;
            representative_[d] = static_cast<std::uint32_t>(r);
        }
    }

    //! The tuples in reply order, and the groups that place the measures among the level tuples.
    void lay_out_rows() {
        const size_t k = measures_.size();
        if (dims_.empty()) {
            for (std::uint32_t m = 0; m < k; ++m)
                rows_.push_back({0, m});
            return;
        }
        const size_t d_count = representative_.size();
        if (!has_measures_) {
            for (std::uint32_t d = 0; d < d_count; ++d)
                rows_.push_back({d, 0});
            return;
        }
        group_start_.resize(d_count);
        group_size_.resize(d_count);
        for (std::uint32_t d = 0; d < d_count; ++d) {
            bool same = d > 0;
            for (size_t l = 0; same && l < measures_at_; ++l)
                same = dims_[l]->rank(representative_[d]) == dims_[l]->rank(representative_[d - 1]);
            group_start_[d] = same ? group_start_[d - 1] : d;
        }
        for (std::uint32_t d = 0; d < d_count;) {
            std::uint32_t end = d;
            while (end < d_count && group_start_[end] == d)
                ++end;
            for (std::uint32_t i = d; i < end; ++i)
                group_size_[i] = end - d;
            for (std::uint32_t m = 0; m < k; ++m)
                for (std::uint32_t i = d; i < end; ++i)
                    rows_.push_back({i, m});
            d = end;
        }
    }

    //! The hierarchies of the axis in the order of their first field, with their fields and levels.
    void find_hierarchies(const CubeModel& cube) {
        for (size_t column = 0; column < layout_.size(); ++column) {
            const std::string& field = layout_[column];
            std::string hierarchy_name;
            if (field == kMeasures) {
                hierarchy_name = kMeasures;
            } else {
                const CubeLevel* level = cube.level(field);
                if (!level)
                    throw std::runtime_error(fmt::format("The cube has no level '{}'", field));
                hierarchy_name = level->hierarchy;
            }
            auto it = std::find_if(hierarchies_.begin(), hierarchies_.end(),
                                   [&](const Hierarchy& h) { return h.name == hierarchy_name; });
            if (it == hierarchies_.end()) {
                Hierarchy h;
                h.name = hierarchy_name;
                if (field != kMeasures) {
                    const CubeHierarchy* cube_hierarchy = cube.hierarchy(hierarchy_name);
                    if (!cube_hierarchy)
                        throw std::runtime_error(fmt::format("The cube has no hierarchy '{}'", hierarchy_name));
                    h.names.emplace(*cube_hierarchy);
                }
                hierarchies_.push_back(std::move(h));
                it = hierarchies_.end() - 1;
            }
            it->fields.push_back(column);
        }
        for (auto& h : hierarchies_) {
            if (!h.names) {
                h.present = h.fields;
                for (const size_t column : h.fields)
                    h.parents.push_back({column});
                continue;
            }
            const auto& levels = h.names->hierarchy->hierarchy_levels;
            for (const auto& level : levels)
                if (const size_t column = layout_position(level); column != npos)
                    h.present.push_back(column);
            for (const size_t column : h.fields) {
                std::vector<size_t> parents;
                const auto own = std::find(levels.begin(), levels.end(), layout_[column]);
                if (own == levels.end()) {
                    parents.push_back(column);
                } else {
                    for (auto level = levels.begin(); level <= own; ++level) {
                        const size_t at = layout_position(*level);
                        if (at == npos && !rows_.empty())
                            throw std::runtime_error(
                                fmt::format("The level '{}' stands on the axis without the level '{}' above it",
                                            layout_[column], *level));
                        parents.push_back(at);
                    }
                }
                h.parents.push_back(std::move(parents));
            }
        }
    }

    size_t layout_position(std::string_view field) const {
        for (size_t i = 0; i < layout_.size(); ++i)
            if (layout_[i] == field)
                return i;
        return npos;
    }

    //! The members of each hierarchy: per field in axis order, a member wherever the tuple's values from the
    //! top level down to the field change from the tuple before; below the top level, not where the field
    //! itself is rolled up.
    void find_members() {
        if (rows_.empty())
            return;
        std::vector<std::uint32_t> current, previous;
        std::string key;
        for (auto& h : hierarchies_) {
            for (std::uint32_t f = 0; f < h.fields.size(); ++f) {
                const auto& parents = h.parents[f];
                const size_t own = parents.back();
                for (size_t t = 0; t < rows_.size(); ++t) {
                    current.clear();
                    for (const size_t column : parents)
                        current.push_back(value(t, column));
                    const bool changed = t == 0 || current != previous;
                    previous.swap(current);
                    if (!changed)
                        continue;
                    if (parents.size() > 1 && rolled_up(own, previous.back()))
                        continue;
                    key.clear();
                    for (const auto v : previous)
                        append_key(key, v);
                    h.ordinals[key] = static_cast<std::uint32_t>(h.entries.size());
                    h.entries.push_back({static_cast<std::uint32_t>(t), f});
                }
            }
            entry_count_ += h.entries.size();
        }
    }

    std::string name_;
    std::vector<std::string> layout_;
    std::vector<size_t> layout_dim_;            //!< per layout position: index into dims_, npos for "Measures"
    std::vector<const LevelColumn*> dims_;
    bool has_measures_ = false;
    size_t measures_at_ = 0;                    //!< the number of levels before "Measures"
    std::vector<std::string> measures_;
    std::vector<std::uint32_t> tuple_of_row_;   //!< result row -> distinct level tuple
    std::vector<std::uint32_t> representative_; //!< distinct level tuple -> a result row that has it
    std::vector<std::uint32_t> group_start_, group_size_;
    std::vector<Row> rows_;
    std::vector<Hierarchy> hierarchies_;
    size_t entry_count_ = 0;
};

// --- slicer ------------------------------------------------------------------------------------------------

//! The slicer: the first measure when no axis holds measures, and the All member of every field-list
//! hierarchy the axes leave out. Its AxisInfo lists them in the same order.
struct Slicer {
    std::string info;
    std::string axis;
};

Slicer make_slicer(const DataSet& data) {
    const AxesFields& axes = data.axes;
    std::vector<std::string> unique_names;
    std::string refs, members;
    if (axes.columns_measures.empty() && axes.rows_measures.empty() && !data.first_measure.empty()) {
        std::string n;
        append_escaped_xml(n, data.first_measure);
        unique_names.push_back("[Measures]");
        refs += line(20);
        refs += "<MemberRef>";
        refs += line(24);
        refs += "<MemberOrdinal>0</MemberOrdinal>";
        refs += line(24);
        refs += "<MemberDispInfo>0</MemberDispInfo>";
        refs += line(20);
        refs += "</MemberRef>";
        refs += line(20);
        members += line(20);
        members += "<Members xmlns=\"";
        members += kMdDataSetNs;
        members += "\">";
        members += line(24);
        members += "<Member Hierarchy=\"[Measures]\">";
        members += line(24);
        members += "<UName>[Measures].[" + n + "]</UName>";
        members += line(24);
        members += "<Caption>" + n + "</Caption>";
        members += line(24);
        members += "<LName>[Measures].[MeasuresLevel]</LName>";
        members += line(24);
        members += "<LNum>0</LNum>";
        members += line(24);
        members += "</Member>";
        members += line(20);
        members += "</Members>";
        members += line(20);
    }
    auto on_axes = [&](const std::string& level) {
        return std::find(axes.columns_dimension.begin(), axes.columns_dimension.end(), level) !=
                   axes.columns_dimension.end() ||
               std::find(axes.rows_dimension.begin(), axes.rows_dimension.end(), level) != axes.rows_dimension.end();
    };
    for (const auto& hierarchy : data.dimensions) {
        if (std::any_of(hierarchy.levels.begin(), hierarchy.levels.end(), on_axes))
            continue;
        const std::string h = dimension_unique_name(hierarchy.name);
        unique_names.push_back(h);
        refs += line(24);
        refs += "<MemberRef>";
        refs += line(28);
        refs += "<MemberOrdinal>0</MemberOrdinal>";
        refs += line(28);
        refs += "<MemberDispInfo>5</MemberDispInfo>";
        refs += line(24);
        refs += "</MemberRef>";
        refs += line(24);
        members += line(24);
        members += "<Members xmlns=\"";
        members += kMdDataSetNs;
        members += "\">";
        members += line(28);
        members += "<Member Hierarchy=\"" + h + "\">";
        members += line(28);
        members += "<UName>" + h + ".[All]</UName>";
        members += line(28);
        members += "<Caption>All</Caption>";
        members += line(28);
        members += "<LName>" + h + ".[(All)]</LName>";
        members += line(28);
        members += "<LNum>0</LNum>";
        members += line(28);
        members += "</Member>";
        members += line(24);
        members += "</Members>";
        members += line(24);
    }
    Slicer slicer;
    slicer.info = axis_info("SlicerAxis", unique_names);
    if (refs.empty())
        return slicer;
    std::string& s = slicer.axis;
    s += line(24);
    s += "<Axis name=\"SlicerAxis\">";
    s += line(28);
    s += "<NormTupleSet xmlns=\"";
    s += kNormTupleSetNs;
    s += "\">";
    s += line(32);
    s += "<NormTuples>";
    s += line(36);
    s += "<NormTuple>";
    s += line(36);
    s += refs;
    s += line(36);
    s += "</NormTuple>";
    s += line(32);
    s += "</NormTuples>";
    s += line(32);
    s += "<MembersLookup>";
    s += line(36);
    s += members;
    s += line(32);
    s += "</MembersLookup>";
    s += line(28);
    s += "</NormTupleSet>";
    s += line(24);
    s += "</Axis>";
    return slicer;
}

// --- cells -------------------------------------------------------------------------------------------------

//! A measure column of the result, read as numbers.
class MeasureColumn {
public:
    MeasureColumn(const ResultTable& table, const std::string& key)
        : key_(key) {
        const auto index = table.column_index(key);
        if (!index)
            throw std::runtime_error(fmt::format("The result has no column for the measure '{}'", key));
        column_ = &table.column(*index);
    }

    //! The number in `row`; none for a missing value (SQL NULL, NaN). A text that is no number throws.
    std::optional<double> number(size_t row) const {
        const TableColumn& c = *column_;
        if (c.is_null(row))
            return std::nullopt;
        double v = 0;
        if (!c.is_plain(row)) {
            v = from_value(c.value(row));
        } else {
            switch (c.type()) {
            case ColumnType::Integer:
            case ColumnType::Bool: v = static_cast<double>(c.integer(row)); break;
            case ColumnType::Real: v = c.real(row); break;
            case ColumnType::Text:
            case ColumnType::Decimal:
            case ColumnType::Other: v = from_text(c.text(row)); break;
            case ColumnType::Date:
            case ColumnType::DateTime: v = from_value(c.value(row)); break;
            }
        }
        if (std::isnan(v))
            return std::nullopt;
        return v;
    }

    //! The text in `row` (a number in its reply form); none for SQL NULL.
    std::optional<std::string> text(size_t row) const {
        const TableColumn& c = *column_;
        if (c.is_null(row))
            return std::nullopt;
        if (c.is_plain(row) && text_column(c.type()))
            return std::string(c.text(row));
        const Value v = c.value(row);
        if (v.is_number())
            return double_text(v.get<double>());
        return value_text(v);
    }

private:
    double from_text(std::string_view t) const {
        if (const auto v = parse_float_text(t))
            return *v;
        throw std::runtime_error(fmt::format("The measure '{}' holds a value that is no number: {}", key_, py_repr(t)));
    }
    double from_value(const Value& v) const {
        if (v.is_number())
            return v.get<double>();
        if (v.is_boolean())
            return v.get<bool>() ? 1.0 : 0.0;
        if (v.is_string())
            return from_text(v.get_ref<const std::string&>());
        if (v.is_null())
            return std::numeric_limits<double>::quiet_NaN();
        throw std::runtime_error(fmt::format("The measure '{}' holds a value that is no number: {}", key_, v.dump()));
    }

    std::string key_;
    const TableColumn* column_ = nullptr;
};

//! Where the measures of the cells come from, and how the grid of cells is laid out.
struct Grid {
    std::vector<std::string> measures; //!< the measures whose values fill the cells
    const Axis* measure_axis = nullptr; //!< the axis that holds them, if any
    bool rows_present = false, columns_present = false;
    std::uint64_t rows = 0, columns = 1; //!< grid rows (joined with a blank) and cells per row

    //! The ordinal of the cell of result row `r` and measure `g`.
    std::uint64_t ordinal(const Axis& axis0, const Axis& axis1, size_t r, std::uint32_t g) const {
        const std::uint32_t m0 = measure_axis == &axis0 ? g : 0;
        const std::uint32_t m1 = measure_axis == &axis1 ? g : 0;
        if (rows_present)
            return axis1.position(r, m1) * columns + (columns_present ? axis0.position(r, m0) : 0);
        if (columns_present)
            return axis0.position(r, m0);
        return g; // no axes: one cell per measure of the slicer, in key order
    }
};

Grid make_grid(const AxesFields& axes, const Axis& axis0, const Axis& axis1) {
    Grid grid;
    grid.rows_present = axis1.present();
    grid.columns_present = axis0.present();
    if (axis0.has_measures()) {
        grid.measures = axis0.measures();
        grid.measure_axis = &axis0;
    } else if (axis1.has_measures()) {
        grid.measures = axis1.measures();
        grid.measure_axis = &axis1;
    } else {
        // Measures that no axis shows (the slicer's, or the text of Excel's named sets): without axes each
        // has its own cell; with axes they fall into the cells of the axes' tuples.
        grid.measures = without_repeats(axes.measures);
        if (!grid.rows_present && !grid.columns_present)
            std::sort(grid.measures.begin(), grid.measures.end());
    }
    if (grid.rows_present) {
        grid.rows = axis1.size();
        grid.columns = grid.columns_present ? axis0.size() : 1;
    } else if (grid.columns_present) {
        grid.rows = axis0.size();
    } else {
        grid.rows = grid.measures.size();
    }
    return grid;
}

//! The format element of each grid measure, or one for all, or none: a cell carries its measure's format
//! when the statement names one measure, or when the measures alone key the cells' rows or columns.
std::vector<std::string> cell_formats(const DataSet& data, const Grid& grid, const std::string* one_measure) {
    auto format_of = [&](std::string_view measure_key) {
        const CubeLevel* level = data.cube.level(measure_level_key(measure_key));
        return level && level->format_string ? format_element(*level->format_string) : std::string();
    };
    std::vector<std::string> formats(grid.measures.size());
    if (one_measure) {
        const std::string f = format_of(*one_measure);
        std::fill(formats.begin(), formats.end(), f);
        return formats;
    }
    const std::vector<std::string> measures_only = {std::string(kMeasures)};
    const auto rows = without_repeats(data.axes.rows);
    const auto columns = without_repeats(data.axes.columns);
    bool by_measure = false;
    if (grid.rows_present && grid.columns_present)
        by_measure = columns == measures_only;
    else if (grid.rows_present)
        by_measure = rows == measures_only;
    else if (grid.columns_present)
        by_measure = columns == measures_only;
    else
        by_measure = true;
    if (by_measure)
        for (size_t g = 0; g < grid.measures.size(); ++g)
            formats[g] = format_of(grid.measures[g]);
    return formats;
}

//! Sums of values by cell ordinal: a dense array when the grid is not much larger than the values, else a
//! sorted list.
class CellSums {
public:
    CellSums(std::uint64_t grid_size, size_t expected)
        : dense_(dense_span(grid_size, expected)) {
        if (dense_) {
            values_.assign(grid_size, std::numeric_limits<double>::quiet_NaN());
            measures_.assign(grid_size, 0);
        } else {
            entries_.reserve(expected);
        }
    }

    void add(std::uint64_t ordinal, double value, std::uint32_t measure) {
        if (!dense_) {
            entries_.push_back({ordinal, value, measure});
            return;
        }
        double& cell = values_[ordinal];
        cell = std::isnan(cell) ? value : cell + value;
        measures_[ordinal] = measure;
    }

    //! Calls `cell(ordinal, value, measure)` for every cell that holds a value, in ordinal order.
    template <class Fn>
    void for_each(Fn&& cell) {
        if (dense_) {
            for (std::uint64_t i = 0; i < values_.size(); ++i)
                if (!std::isnan(values_[i]))
                    cell(i, values_[i], measures_[i]);
            return;
        }
        std::stable_sort(entries_.begin(), entries_.end(),
                         [](const Entry& a, const Entry& b) { return a.ordinal < b.ordinal; });
        for (size_t i = 0; i < entries_.size();) {
            Entry sum = entries_[i];
            for (++i; i < entries_.size() && entries_[i].ordinal == sum.ordinal; ++i)
                sum.value += entries_[i].value;
            if (!std::isnan(sum.value))
                cell(sum.ordinal, sum.value, sum.measure);
        }
    }

private:
    struct Entry {
        std::uint64_t ordinal;
        double value;
        std::uint32_t measure;
    };
    bool dense_;
    std::vector<double> values_;
    std::vector<std::uint32_t> measures_;
    std::vector<Entry> entries_;
};

//! Appends the cells, grid row after grid row, the rows joined with one blank.
class CellWriter {
public:
    CellWriter(std::string& out, const Grid& grid)
        : out_(out)
        , columns_(grid.columns)
        , rows_(grid.rows) {}

    //! Moves to the grid row of `ordinal`, writing the blanks between rows.
    void at(std::uint64_t ordinal) {
        const std::uint64_t row = ordinal / columns_;
        for (; row_ < row; ++row_)
            out_ += ' ';
    }
    void finish() {
        for (; rows_ && row_ + 1 < rows_; ++row_)
            out_ += ' ';
    }

private:
    std::string& out_;
    std::uint64_t columns_, rows_;
    std::uint64_t row_ = 0;
};

struct Cells {
    std::string info;
    // The cells are written straight into the reply (write_cells).
};

std::string cell_info(const AxesFields& axes) {
    if (axes.measures.empty())
        return "<CellOrdinal name=\"CELL_ORDINAL\" type=\"xsd:unsignedInt\"/>";
    if (std::find(axes.columns_measures.begin(), axes.columns_measures.end(), "cell_str") != axes.columns_measures.end())
        return "<Value name=\"VALUE\"/>";
    std::string out = "<Value name=\"VALUE\"/>";
    for (const auto* element : {"<FormatString name=\"FORMAT_STRING\" type=\"xsd:string\"/>",
                                "<Language name=\"LANGUAGE\" type=\"xsd:unsignedInt\"/>",
                                "<BackColor name=\"BACK_COLOR\" type=\"xsd:unsignedInt\"/>",
                                "<ForeColor name=\"FORE_COLOR\" type=\"xsd:unsignedInt\"/>",
                                "<FontFlags name=\"FONT_FLAGS\" type=\"xsd:int\"/>"}) {
        out += line(28);
        out += element;
    }
    return out;
}

//! Writes the cells of the statement into `out`.
void write_cells(std::string& out, const DataSet& data, const Axis& axis0, const Axis& axis1) {
    const AxesFields& axes = data.axes;
    if (axes.measures.empty())
        return;
    const Grid grid = make_grid(axes, axis0, axis1);
    const auto all_measures = without_repeats(axes.measures);
    const std::string* one_measure = all_measures.size() == 1 ? &all_measures.front() : nullptr;
    // Cells of a grid without column keys and without a single measure are written one element a line.
    const bool column_keys = grid.rows_present && grid.columns_present;
    const CellLayout layout = !one_measure && !column_keys ? CellLayout::Lines : CellLayout::Compact;
    const bool text_cells = std::find(axes.columns_measures.begin(), axes.columns_measures.end(), "cell_str") !=
                            axes.columns_measures.end();

    const size_t rows = data.table.row_count();
    std::vector<MeasureColumn> columns;
    for (const auto& key : grid.measures)
        columns.emplace_back(data.table, key);
    CellWriter writer(out, grid);
    const std::uint64_t grid_size = grid.rows * grid.columns;

    if (text_cells) {
        // Excel's named-set query: a handful of texts.
        std::vector<std::pair<std::uint64_t, std::string>> texts;
        for (size_t r = 0; r < rows; ++r)
            for (std::uint32_t g = 0; g < columns.size(); ++g)
                if (auto t = columns[g].text(r))
                    texts.emplace_back(grid.ordinal(axis0, axis1, r, g), std::move(*t));
        std::stable_sort(texts.begin(), texts.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (size_t i = 0; i < texts.size();) {
            std::string sum = texts[i].second;
            const std::uint64_t ordinal = texts[i].first;
            for (++i; i < texts.size() && texts[i].first == ordinal; ++i)
                sum += texts[i].second;
            writer.at(ordinal);
            append_text_cell(out, layout, ordinal, sum);
        }
        writer.finish();
        return;
    }

    const std::vector<std::string> formats = cell_formats(data, grid, one_measure);
    CellSums sums(grid_size, rows * columns.size());
    for (std::uint32_t g = 0; g < columns.size(); ++g)
        for (size_t r = 0; r < rows; ++r)
            if (const auto v = columns[g].number(r))
                sums.add(grid.ordinal(axis0, axis1, r, g), *v, g);
    sums.for_each([&](std::uint64_t ordinal, double value, std::uint32_t g) {
        writer.at(ordinal);
        append_number_cell(out, layout, ordinal, value, formats[g]);
    });
    writer.finish();
}

size_t estimated_cells_size(const DataSet& data) {
    const size_t measures = std::max<size_t>(data.axes.measures.size(), 1);
    return data.table.row_count() * measures * 256;
}

// --- the reply ---------------------------------------------------------------------------------------------

//! Calls `put(name)` for each placeholder of `reply_template` in the order they stand and copies the text
//! between them; a placeholder `put` does not know stays as written.
template <class Put>
void fill_in_order(std::string& out, std::string_view reply_template, Put&& put) {
    static constexpr std::string_view kNames[] = {"{Olap}",       "{OlapInfoAxis0}", "{OlapInfoAxis1}",
                                                  "{OlapInfoSlicerAxis}", "{CellInfo}", "{Axis0}",
                                                  "{Axis1}",      "{AxesSlicer}",    "{Cells}"};
    size_t pos = 0;
    while (pos < reply_template.size()) {
        const size_t brace = reply_template.find('{', pos);
        if (brace == std::string_view::npos)
            break;
        out.append(reply_template.substr(pos, brace - pos));
        const std::string_view rest = reply_template.substr(brace);
        const auto* hit = std::find_if(std::begin(kNames), std::end(kNames),
                                       [&](std::string_view name) { return rest.starts_with(name); });
        if (hit == std::end(kNames)) {
            out += '{';
            pos = brace + 1;
            continue;
        }
        put(*hit);
        pos = brace + hit->size();
    }
    if (pos < reply_template.size())
        out.append(reply_template.substr(pos));
}

} // namespace

std::vector<FieldListHierarchy> field_list_hierarchies(const Value& dimension_entries) {
    std::vector<FieldListHierarchy> out;
    out.reserve(dimension_entries.size());
    for (const auto& entry : dimension_entries) {
        FieldListHierarchy h;
        h.name = entry.at(0).get<std::string>();
        for (const auto& level : entry.at(5))
            h.levels.push_back(level.get<std::string>());
        out.push_back(std::move(h));
    }
    return out;
}

void rename_result_columns(ResultTable& table, const CubeModel& cube) {
    for (size_t c = 0; c < table.column_count(); ++c) {
        TableColumn& column = table.column(c);
        const std::string& name = column.name();
        if (const CubeAlias* alias = cube.alias(name)) {
            column.rename(alias->level_translate);
            continue;
        }
        const size_t cut = name.find('_');
        if (cut == std::string::npos)
            continue;
        if (const CubeAlias* alias = cube.alias(std::string_view(name).substr(cut + 1)))
            column.rename(name.substr(0, cut + 1) + alias->level_translate);
    }
}

std::string write_dataset(const DataSet& data, std::string_view reply_template) {
    const AxesFields& axes = data.axes;
    const size_t rows = data.table.row_count();
    LevelColumns levels(data.table);
    const Axis axis0("Axis0", axes.columns, axes.columns_measures, levels, data.cube, rows);
    const Axis axis1("Axis1", axes.rows, axes.rows_measures, levels, data.cube, rows);
    const Slicer slicer = make_slicer(data);
    const std::string info0 = axis_info("Axis0", axis0.hierarchy_unique_names());
    const std::string info1 = axis_info("Axis1", axis1.hierarchy_unique_names());
    const std::string cells_info = cell_info(axes);
    const MemberWriter members(data.filter_drilldown, data.calculated_members);

    std::string out;
    reserve_large(out, reply_template.size() + info0.size() + info1.size() + slicer.info.size() + slicer.axis.size() +
                axis0.estimated_size() + axis1.estimated_size() + estimated_cells_size(data) + 256);
    fill_in_order(out, reply_template, [&](std::string_view name) {
        if (name == "{Olap}")
            append_escaped_xml(out, data.cube_name);
        else if (name == "{OlapInfoAxis0}")
            out += info0;
        else if (name == "{OlapInfoAxis1}")
            out += info1;
        else if (name == "{OlapInfoSlicerAxis}")
            out += slicer.info;
        else if (name == "{CellInfo}")
            out += cells_info;
        else if (name == "{Axis0}") {
            if (axis0.present())
                axis0.write(out, members);
        } else if (name == "{Axis1}") {
            if (axis1.present())
                axis1.write(out, members);
        } else if (name == "{AxesSlicer}")
            out += slicer.axis;
        else if (name == "{Cells}")
            write_cells(out, data, axis0, axis1);
    });
    return out;
}

} // namespace qv::render
