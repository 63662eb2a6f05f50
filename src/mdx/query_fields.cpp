#include "mdx/query_fields.h"

#include "common/errors.h"
#include "common/regex.h"
#include "common/text.h"
#include "mdx/mdx_text.h"
#include "mdx/member_names.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

namespace qv::mdx {

namespace {

// Patterns are matched case-sensitively; "[^\[]*" is greedy and backtracks to the last "]" before the next
// "[". The unescaped dots are the statement reader's own and match any character but a line feed. A member
// key runs to its first "]" that is not doubled (kKeyPartPattern).
const Regex& measures_pattern() {
    static const Regex re(R"(\[Measures\].\[[^\[]*\])", {}, kStatementRegexLimits);
    return re;
}
const Regex& dimension_pattern() {
    static const Regex re(R"(\[dimension\].\[[^\[]*\])", {}, kStatementRegexLimits);
    return re;
}
const Regex& olap_pattern() {
    static const Regex re(R"(FROM \[[^\[]*\]|REFRESH CUBE \[[^\[]*\])", {}, kStatementRegexLimits);
    return re;
}
// A member written with a level part: [dimension].[H].[L] and one or more key parts.
std::string member_with_level() {
    return R"(\[dimension\]\.\[[^\]]*\]\.\[[^\]]*\](?:)" + std::string(kKeyPartPattern) + ")++";
}
// Children of a member of a multi-level hierarchy, calculated members added.
const Regex& dimension_children_pattern() {
    static const Regex re(R"(\{AddCalculatedMembers\(\{)" + member_with_level() + R"(\.Children\}\)\})", {},
                          kStatementRegexLimits);
    return re;
}
// A member with one key right after its hierarchy | a level's AllMembers set | a member with a level part.
const Regex& filter_pattern() {
    static const Regex re(R"(\[dimension\].\[[^\[]*\].&\[)" + std::string(kKeyTextPattern) + R"(\])"
                              R"(|\[dimension\].\[[^\[]*\].\[[^\[]*\].AllMembers)"
                              "|" + member_with_level(),
                          {}, kStatementRegexLimits);
    return re;
}
// Children of a member, calculated members added, on a single-level and on a multi-level hierarchy.
const Regex& filter_children_pattern() {
    static const Regex re(R"(\{AddCalculatedMembers\(\{\[dimension\]\.\[[^\]]*\])" + std::string(kKeyPartPattern) +
                              R"(\.Children\}\)\})"
                              R"(|\{AddCalculatedMembers\(\{)" + member_with_level() + R"(\.Children\}\)\})",
                          {}, kStatementRegexLimits);
    return re;
}
// The innermost DrilldownMember call of a chain: no further DrilldownMember ... INCLUDE_CALC_MEMBERS) ... )
// follows its "(". Dot-all, lazy: the call ends at its first INCLUDE_CALC_MEMBERS).
const Regex& drilldown_member_pattern() {
    static const Regex re(
        R"(DrilldownMember\((?!.*?DrilldownMember\(.*?INCLUDE_CALC_MEMBERS\).*?\)).*?INCLUDE_CALC_MEMBERS\))",
        {.dotall = true}, kStatementRegexLimits);
    return re;
}
// A member written with a level part.
const Regex& drilled_member_pattern() {
    static const Regex re(member_with_level(), {}, kStatementRegexLimits);
    return re;
}

// The work of one scan with drilldown_member_pattern() over `text`, in characters stepped, worked out from
// where the call names, their ends and the closing parentheses stand. The lazy runs inside the negative
// lookahead backtrack over every later call when no end follows, and PCRE2's match limit does not count
// those steps: a few thousand calls that never end would hold a worker for minutes.
size_t drilldown_member_scan_cost(std::string_view text) {
    static constexpr std::string_view kCall = "DrilldownMember(";
    static constexpr std::string_view kEnd = "INCLUDE_CALC_MEMBERS)";
    const size_t n = text.size();
    const auto positions = [&](std::string_view needle) {
        std::vector<size_t> out;
        for (size_t p = text.find(needle); p != std::string_view::npos; p = text.find(needle, p + needle.size()))
            out.push_back(p);
        return out;
    };
    const std::vector<size_t> calls = positions(kCall), ends = positions(kEnd), parens = positions(")");
    const auto first_from = [](const std::vector<size_t>& v, size_t x) {
        return static_cast<size_t>(std::lower_bound(v.begin(), v.end(), x) - v.begin());
    };
    // Over the calls from j on: the characters after each, and the number of ends after each.
    const size_t k = calls.size();
    std::vector<size_t> rest(k + 1, 0), pairs(k + 1, 0);
    for (size_t j = k; j-- > 0;) {
        rest[j] = rest[j + 1] + (n - calls[j]);
        pairs[j] = pairs[j + 1] + (ends.size() - first_from(ends, calls[j] + kCall.size()));
    }
    size_t cost = n;  // every start position is tried
    size_t i = 0;
    while (i < k && cost <= ScanBudget::kLimit) {
        const size_t a = calls[i] + kCall.size();
        bool inner_call_follows = false;  // the lookahead holds: this call is not the innermost
        if (i + 1 == k) {
            cost += n - a;
        } else if (const size_t q = first_from(ends, calls[i + 1] + kCall.size()); q == ends.size()) {
            cost += rest[i + 1];
        } else if (const size_t r = first_from(parens, ends[q] + kEnd.size()); r < parens.size()) {
            cost += parens[r] - a;
            inner_call_follows = true;
        } else {
            cost += rest[i + 1] + pairs[i + 1] * n;
        }
        if (inner_call_follows) {
            ++i;
            continue;
        }
        const size_t e = first_from(ends, a);
        if (e == ends.size()) {
            cost += n - a;
            ++i;
            continue;
        }
        const size_t match_end = ends[e] + kEnd.size();
        cost += match_end - a;
        i = first_from(calls, match_end);
    }
    return cost;
}

// `text` without the DrilldownMember `calls` found in it, each taken out wherever it stands, in one pass.
// Such a call runs from its name to the first end marker after it, so at each place where a call name stands
// only one text can be one of them; it is compared only when a call of its length was found.
std::string remove_drilldown_calls(std::string_view text, const std::vector<std::string>& calls,
                                   ScanBudget& budget) {
    static constexpr std::string_view kCall = "DrilldownMember(";
    static constexpr std::string_view kEnd = "INCLUDE_CALC_MEMBERS)";
    const std::unordered_set<std::string_view> found(calls.begin(), calls.end());
    std::unordered_set<size_t> lengths;
    for (const auto& c : calls) lengths.insert(c.size());
    std::string out;
    size_t copied = 0;  // text before this is in `out` or taken out
    size_t end = 0;     // the first end marker at or after the place looked at
    for (size_t at = text.find(kCall); at != std::string_view::npos; at = text.find(kCall, at + 1)) {
        if (at < copied) continue;
        if (end != std::string_view::npos && end < at + kCall.size()) end = text.find(kEnd, at + kCall.size());
        if (end == std::string_view::npos) break;
        const std::string_view candidate = text.substr(at, end + kEnd.size() - at);
        if (!lengths.count(candidate.size())) continue;
        budget.charge(candidate.size());
        if (!found.count(candidate)) continue;
        out.append(text.substr(copied, at - copied));
        copied = at + candidate.size();
    }
    out.append(text.substr(copied));
    return out;
}

std::vector<std::string> scan(const Regex& re, std::string_view text) {
    charge_work(text.size());
    std::vector<std::string> out;
    for (const auto& m : re.find_all(text)) {
        charge_work(m.group().size());
        out.emplace_back(m.group());
    }
    return out;
}

Value tuple_value(const std::vector<std::string>& keys) {
    Value v = Value::array();
    for (const auto& k : keys) v.push_back(k);
    return v;
}

// The lookup key of a tuple of keys: each key with its length in front, so no two tuples share one.
std::string tuple_key(const std::vector<std::string>& keys, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        out += std::to_string(keys[i].size());
        out += ':';
        out += keys[i];
    }
    return out;
}
std::string tuple_key(const std::vector<std::string>& keys) { return tuple_key(keys, keys.size()); }

// The lists of a map (level key -> list) with what each holds indexed, so that a statement naming many
// members is read in time linear in its size. A list grows only through its index, once it has one.
class ListIndex {
public:
    //! Appends `item` to `list` (the map's entry for `level`) unless it holds it already.
    void append_unique(Value& list, const std::string& level, const Value& item) {
        if (index_[level].insert(item.dump()).second) list.push_back(item);
    }
    bool contains(const std::string& level, const Value& item) const {
        const auto it = index_.find(level);
        return it != index_.end() && it->second.count(item.dump()) > 0;
    }
    void erase(const std::string& level, const Value& item) {
        if (const auto it = index_.find(level); it != index_.end()) it->second.erase(item.dump());
    }
    //! The entry for `level` was replaced as a whole by `list`.
    void reindex(const std::string& level, const Value& list) {
        auto& held = index_[level];
        held.clear();
        for (const auto& item : list) held.insert(item.dump());
    }

private:
    std::unordered_map<std::string, std::unordered_set<std::string>> index_;
};

template <class T>
bool contains(const std::vector<T>& v, const T& x) {
    return std::find(v.begin(), v.end(), x) != v.end();
}

// Names in the order first seen, each once.
class UniqueNames {
public:
    void push(const std::string& x) {
        if (seen_.insert(x).second) names_.push_back(x);
    }
    std::vector<std::string> take() { return std::move(names_); }

private:
    std::vector<std::string> names_;
    std::unordered_set<std::string> seen_;
};

std::string hierarchy_part(std::string_view member) {
    const auto pieces = split(member, "].");
    if (pieces.size() < 2) throw std::runtime_error(fmt::format("Invalid member unique name: '{}'", member));
    return std::string(strip_chars(pieces[1], "[]"));
}

std::string first_level_of(const Value& cube_definition, const std::string& hierarchy_name) {
    const Value& hierarchy = get_or_none(get_or_none(cube_definition, "cube_objects"), hierarchy_name);
    if (!hierarchy.is_object()) throw std::runtime_error(fmt::format("Unknown hierarchy: '{}'", hierarchy_name));
    const auto levels = hierarchy_levels(hierarchy);
    if (levels.empty()) throw std::runtime_error(fmt::format("The hierarchy '{}' has no levels", hierarchy_name));
    return levels.front();
}

const Value& level_record(const Value& cube_definition, const std::string& level_key) {
    const Value& level = get_or_none(get_or_none(cube_definition, "levels"), level_key);
    if (!level.is_object()) throw std::runtime_error(fmt::format("Unknown level: '{}'", level_key));
    return level;
}

std::string text_or_empty(const Value& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

// The user's row restrictions hold on every filter map: a level the text does not filter gets the access
// filter, a level it filters keeps only the members both allow.
void merge_access_filters(const Value& cube_definition, Value& filters) {
    const Value& access_filters = get_or_none(cube_definition, "access_filters");
    if (!access_filters.is_object()) return;
    for (const auto& [key, allowed] : access_filters.items()) {
        // The store's marker for a role that leaves the user no member of this level: no row, whatever the
        // text filters. It is no member key, so it never reaches the narrowing below.
        if (starts_with_all_marker(allowed)) {
            filters[key] = Value::array({std::string(kAllMarker)});
            continue;
        }
        std::vector<std::vector<std::string>> allowed_keys;
        Value allowed_tuples = Value::array();
        if (allowed.is_array())
            for (const auto& a : allowed) {
                allowed_keys.push_back(filter_tuple(a));
                allowed_tuples.push_back(tuple_value(allowed_keys.back()));
            }
        if (!filters.contains(key)) {
            filters[key] = allowed_tuples;
            continue;
        }
        Value& entry = filters[key];
        if (starts_with_all_marker(entry)) continue;
        // Two tuples agree when one begins with the other: the allowed tuples are found by each of their
        // beginnings, so a statement's tuple looks up its own beginnings and itself, never the whole list.
        std::unordered_map<std::string, std::vector<size_t>> by_whole, extending;
        for (size_t i = 0; i < allowed_keys.size(); ++i) {
            const auto& ak = allowed_keys[i];
            by_whole[tuple_key(ak)].push_back(i);
            for (size_t n = 0; n < ak.size(); ++n) extending[tuple_key(ak, n)].push_back(i);
        }
        Value narrowed = Value::array();
        std::unordered_set<std::string> kept;
        std::vector<size_t> agreeing;
        for (const auto& t : entry) {
            const auto tk = filter_tuple(t);
            agreeing.clear();
            for (size_t n = 0; n <= tk.size(); ++n)
                if (const auto it = by_whole.find(tuple_key(tk, n)); it != by_whole.end())
                    agreeing.insert(agreeing.end(), it->second.begin(), it->second.end());
            if (const auto it = extending.find(tuple_key(tk)); it != extending.end())
                agreeing.insert(agreeing.end(), it->second.begin(), it->second.end());
            std::sort(agreeing.begin(), agreeing.end());  // in the order of the allowed list
            for (const size_t i : agreeing) {
                const auto& ak = allowed_keys[i];
                const auto& longer = tk.size() >= ak.size() ? tk : ak;
                if (kept.insert(tuple_key(longer)).second) narrowed.push_back(tuple_value(longer));
            }
        }
        if (narrowed.empty()) narrowed.push_back(std::string(kAllMarker));
        entry = std::move(narrowed);
    }
}

// The members the text itself filters on.
Value own_filters(const Value& cube_definition, std::string_view mdx_text) {
    // Drill-down calls carry drill state, not filters.
    const std::string cleared = remove_calls(remove_calls(mdx_text, "DrilldownLevel"), "DrilldownMember");
    Value filters = Value::object();
    ListIndex index;
    for (const auto& item : scan(filter_pattern(), cleared)) {
        const std::string first_level = first_level_of(cube_definition, hierarchy_part(item));
        if (item.find("AllMembers") != std::string::npos) {
            filters[first_level] = Value::array({std::string(kAllMarker)});
            index.reindex(first_level, filters[first_level]);
            continue;
        }
        const MemberInfo info = get_member_info(cube_definition, item);
        if (info.member_tuple.empty()) continue;  // the All member filters nothing
        const std::string& level = info.levels_till_current.front();
        Value& entry = filters[level];
        if (entry.is_null()) entry = Value::array();
        index.append_unique(entry, level, tuple_value(info.member_tuple));
    }
    for (const auto& item : scan(filter_children_pattern(), cleared)) {
        const MemberInfo info = get_member_info(cube_definition, item);
        filters[info.levels_till_current.at(0)] = Value::array({tuple_value(info.member_tuple)});
    }
    return filters;
}

// Reads the DrilldownLevel and DrilldownMember calls of `mdx_text`: returns the drill-down map (keyed by
// each drilled member's own level) and places the levels the expansions show into `level_list`.
Value drilldown_pass(const Value& cube_definition, std::string_view mdx_text, std::vector<std::string>& level_list) {
    auto [text, level_drills] = strip_drilldown_levels(mdx_text);
    Value drills = Value::object();

    // DrilldownMember calls, innermost first, peeled until none is left.
    ScanBudget budget;
    ListIndex index;
    while (true) {
        budget.charge(drilldown_member_scan_cost(text));
        const auto calls = scan(drilldown_member_pattern(), text);
        if (calls.empty()) break;
        text = remove_drilldown_calls(text, calls, budget);
        for (const auto& call : calls) {
            for (const auto& member : scan(drilled_member_pattern(), call)) {
                const MemberInfo info = get_member_info(cube_definition, member);
                Value& entry = drills[info.level_name];
                if (entry.is_null()) entry = Value::array();
                index.append_unique(entry, info.level_name, tuple_value(info.member_tuple));
            }
        }
    }

    // A level expanded as a whole shows every member its parent level shows.
    const Value& levels = get_or_none(cube_definition, "levels");
    for (const auto& name : level_drills) {
        const Value& parent = get_or_none(get_or_none(levels, name), "parent");
        if (!parent.is_string()) continue;
        const std::string parent_key = parent.get<std::string>();
        if (drills.contains(parent_key)) {
            drills[name] = Value(drills[parent_key]);
            index.reindex(name, drills[name]);
        }
    }

    // A member shows only when all its ancestors are drilled. The tests read the map as it shrinks: a member
    // dropped here no longer counts as an ancestor for the levels read after it.
    Value kept_drills = Value::object();
    for (auto entry = drills.begin(); entry != drills.end(); ++entry) {
        const std::string& key = entry.key();
        const auto path = hierarchy_levels(get_hierarchy(cube_definition, key));
        Value kept = Value::array();
        for (auto& t : entry.value()) {
            const auto keys = filter_tuple(t);
            bool shown = true;
            for (size_t p = 0; shown && p + 1 < keys.size(); ++p) {
                if (p >= path.size())
                    throw std::runtime_error(fmt::format("The drilled member of '{}' has too many keys", key));
                shown = index.contains(path[p], tuple_value({keys.begin(), keys.begin() + static_cast<long>(p) + 1}));
            }
            if (shown)
                kept.push_back(std::move(t));
            else
                index.erase(key, tuple_value(keys));
        }
        if (!kept.empty()) kept_drills[key] = std::move(kept);
    }
    drills = std::move(kept_drills);

    // Drilled levels, and the level below each drilled level, go into the axis's level list.
    const auto index_of = [&](const std::string& x) {
        return static_cast<long>(std::find(level_list.begin(), level_list.end(), x) - level_list.begin());
    };
    for (const auto& [key, tuples] : drills.items()) {
        const Value& level = level_record(cube_definition, key);
        const std::string child = text_or_empty(get_or_none(level, "child"));
        const std::string parent = text_or_empty(get_or_none(level, "parent"));
        if (!contains(level_list, key)) {
            if (!parent.empty() && contains(level_list, parent))
                level_list.insert(level_list.begin() + index_of(parent) + 1, key);
            else if (!child.empty() && contains(level_list, child))
                level_list.insert(level_list.begin() + index_of(child), key);
            else
                level_list.push_back(key);
        }
        if (!child.empty() && !drills.contains(child)) level_list.insert(level_list.begin() + index_of(key) + 1, child);
    }
    return drills;
}

Value name_list(const Value& cube_definition, std::string_view mdx_text, std::string_view type_field) {
    const Regex& first_scan = type_field == "measures"    ? measures_pattern()
                              : type_field == "dimension" ? dimension_pattern()
                                                          : olap_pattern();
    UniqueNames unique;
    size_t ordinal = 0;
    for (std::string item : scan(first_scan, mdx_text)) {
        for (std::string_view cut : {"[Measures].[", "[dimension].[", "]", "FROM [", "REFRESH CUBE ["})
            item = replace_all(item, cut, "");
        if (type_field == "measures") item = fmt::format("F{:03d}_{}", ordinal++, item);
        unique.push(get_child_name(cube_definition, item));
    }
    if (type_field == "dimension") {
        for (const auto& item : scan(dimension_children_pattern(), mdx_text))
            for (const auto& level : get_member_info(cube_definition, item).levels_till_child)
                unique.push(level);
    }
    std::vector<std::string> names = unique.take();
    if (type_field == "dimension") drilldown_pass(cube_definition, mdx_text, names);
    Value out = Value::array();
    for (const auto& item : names) out.push_back(item);
    return out;
}

} // namespace

std::vector<std::string> filter_tuple(const Value& v) {
    // A plain text in a list is the no-rows marker, never a key: reading it as one would compare a level
    // with the text "[All]".
    if (!v.is_array())
        throw std::logic_error(
            fmt::format("A filter list holds {} where a member key tuple belongs", v.dump()));
    std::vector<std::string> keys;
    for (const auto& k : v)
        keys.push_back(k.is_string() ? k.get<std::string>() : k.dump());
    return keys;
}

Value statement_filters(const Value& cube_definition, std::string_view mdx_text) {
    check_statement_size(mdx_text);
    try {
        return own_filters(cube_definition, mdx_text);
    } catch (const RegexError& e) {
        throw statement_too_complex(e);
    }
}

bool starts_with_all_marker(const Value& values) {
    return values.is_array() && !values.empty() && values.front().is_string() &&
           values.front().get<std::string>() == kAllMarker;
}

Value get_query_fields(const Value& cube_definition, std::string_view mdx_text, std::string_view type_field) {
    if (type_field != "measures" && type_field != "dimension" && type_field != "olap" && type_field != "filter" &&
        type_field != "filter_drilldown")
        throw std::invalid_argument(fmt::format("Unknown field kind: '{}'", type_field));
    check_statement_size(mdx_text);
    try {
        if (type_field == "filter") {
            Value filters = own_filters(cube_definition, mdx_text);
            merge_access_filters(cube_definition, filters);
            return filters;
        }
        if (type_field == "filter_drilldown") {
            std::vector<std::string> unused;
            return drilldown_pass(cube_definition, mdx_text, unused);
        }
        return name_list(cube_definition, mdx_text, type_field);
    } catch (const RegexError& e) {
        throw statement_too_complex(e);
    }
}

} // namespace qv::mdx
