/*
 * Works out from the role blocks of a script which fields a user sees and which rows pass. The
 * text is cut at the role marker, each block is matched against the user's groups, and matching
 * blocks add their names and filter values to one shared result. Filters left without values are
 * closed only after the last block. A script with no role marker opens everything.
 */
#include "definitions/roles.h"

#include "common/errors.h"
#include "common/text.h"
#include "definitions/script_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace qv {
namespace {

constexpr std::string_view kRoleMarker = "--olap_user_role";
constexpr std::string_view kGroups = "--olap_user_groups";
constexpr std::string_view kCalculatedVisible = "--olap_calculated_fields_visible";
constexpr std::string_view kMeasuresVisible = "--olap_measures_visible";
constexpr std::string_view kDimensionsVisible = "--olap_dimensions_visible";
constexpr std::string_view kAccessFilters = "--olap_access_filters";

// The list after `directive`: up to the next "--" or the end, split at every comma, items trimmed; empty
// items stay. None when the block lacks the directive.
std::optional<std::vector<std::string>> read_list(std::string_view block, std::string_view directive) {
    const size_t at = block.find(directive);
    if (at == script_text::npos) return std::nullopt;
    // The value stops at any "--", so the next directive ends it: " sales, hr
    // --olap_measures_visible all" yields "sales" and "hr".
    const std::string_view value = script_text::before(block.substr(at + directive.size()), "--");
    std::vector<std::string> items = split(value, ",");
    for (auto& item : items) item = std::string(strip(item));
    return items;
}

std::vector<std::string> required_list(std::string_view block, std::string_view directive, size_t number) {
    auto list = read_list(block, directive);
    if (!list)
        throw OlapError(fmt::format("Role block {} of the cube script has no {} directive", number, directive));
    return *std::move(list);
}

// The comparison is exact, letter case included. A user whose groups are no list, or hold no text
// entry, matches no block.
bool shares_a_group(const std::vector<std::string>& role_groups, const Value& user_groups) {
    if (!user_groups.is_array()) return false;
    for (const auto& g : user_groups)
        if (g.is_string() &&
            std::find(role_groups.begin(), role_groups.end(), g.get_ref<const std::string&>()) != role_groups.end())
            return true;
    return false;
}

void append(Value& list, const std::vector<std::string>& items) {
    for (const auto& item : items) list.push_back(item);
}

// Filter lines "alias in (value, ...)" after the block's first "--olap_access_filters", up to a second one.
void read_filters(std::string_view block, size_t number, Value& access_filters) {
    const size_t at = block.find(kAccessFilters);
    if (at == script_text::npos)
        throw OlapError(
            fmt::format("Role block {} of the cube script has no {} directive", number, kAccessFilters));
    // Unlike the name lists, this text is not cut at the next "--", so another directive standing
    // below the filters would be read as a filter line.
    const std::string_view text = strip(script_text::before(block.substr(at + kAccessFilters.size()), kAccessFilters));
    for (const auto& raw : splitlines(text)) {
        if (char_count(strip(raw)) <= 1) continue;
        std::string line;
        // Brackets and quotes go wherever they stand: "region in ('North', 'South')" becomes
        // "region in North, South" and files the tuples ["North"] and ["South"] under "region".
        for (const char c : raw)
            if (c != '(' && c != ')' && c != '\'') line += c;
        const std::string_view cleaned = strip(line);
        const size_t in = cleaned.find(" in ");
        if (in == script_text::npos)
            throw OlapError(fmt::format(
                "Access filter \"{}\" in role block {} of the cube script is not of the form: alias in (value, ...)",
                std::string(strip(raw)), number));
        const std::string alias(strip(cleaned.substr(0, in)));
        // The same alias may come up in several lines or role blocks; its values then gather in
        // one list, duplicates included.
        Value& tuples = access_filters[alias];
        if (tuples.is_null()) tuples = Value::array();
        // An empty value (a trailing comma, '') names no member: kept, it would admit the rows whose value is
        // empty, and null as well where fields are compared as text.
        for (const auto& value : split(strip(cleaned.substr(in + 4)), ","))
            if (const std::string_view v = strip(value); !v.empty())
                tuples.push_back(Value::array({std::string(v)}));
    }
}

// An alias whose filter lines named no member admits no row, rather than every row.
void close_empty_filters(Value& access_filters) {
    for (auto& [alias, tuples] : access_filters.items())
        if (tuples.empty()) tuples = Value::array({std::string(kNoRowsMarker)});
}

} // namespace

Value get_user_access(std::string_view view_query_access, const std::string& /*user_name*/,
                      const Value& user_groups) {
    Value access = Value::object();
    access["calculated_field"] = Value::array();
    access["measure"] = Value::array();
    access["dimension"] = Value::array();
    access["access_filters"] = Value::object();
    access["have_access"] = false;

    const auto pieces = script_text::split_at(view_query_access, kRoleMarker);
    // pieces[0] is the text ahead of the first marker, so blocks start at 1 and the index doubles
    // as the block number in error messages.
    for (size_t i = 1; i < pieces.size(); ++i) {
        const std::string_view block = pieces[i];
        if (!shares_a_group(required_list(block, kGroups, i), user_groups)) continue;
        access["have_access"] = true;
        append(access["calculated_field"], required_list(block, kCalculatedVisible, i));
        append(access["measure"], required_list(block, kMeasuresVisible, i));
        append(access["dimension"], required_list(block, kDimensionsVisible, i));
        read_filters(block, i, access["access_filters"]);
    }
    // Waits for all blocks, since a later one may still add values to an alias that an earlier one
    // left empty, as "region in (,)" does.
    close_empty_filters(access["access_filters"]);
    // A single piece means no role marker was found. With blocks present but none matching,
    // have_access stays false and the lists stay empty.
    if (pieces.size() == 1) {
        access["have_access"] = true;
        for (const char* list : {"calculated_field", "measure", "dimension"}) access[list].push_back("all");
    }
    return access;
}

} // namespace qv
