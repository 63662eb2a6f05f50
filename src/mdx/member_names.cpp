#include "mdx/member_names.h"

#include "common/mdx_names.h"
#include "common/text.h"
#include "mdx/mdx_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

namespace qv::mdx {

namespace {

// One key part; group 1 is the key as written, its "]" doubled.
const Regex& key_part_pattern() {
    static const Regex re(fmt::format(R"(\.&\[({})\])", kKeyTextPattern), {}, kStatementRegexLimits);
    return re;
}

// The first name of a list: the text before the first ",[" that stands outside every bracketed name (a key
// may hold ",[" itself).
std::string_view first_name(std::string_view names) {
    for (size_t i = 0; i < names.size(); ++i) {
        if (names[i] == '[')
            i = name_end(names, i) - 1;
        else if (names[i] == ',' && i + 1 < names.size() && names[i + 1] == '[')
            return names.substr(0, i);
    }
    return names;
}

std::string all_level_unique_name(std::string_view hierarchy) {
    return fmt::format("[dimension].[{}].[(All)]", hierarchy);
}

} // namespace

Value MemberInfo::to_value() const {
    Value v = Value::object();
    v["hierarchy_name"] = hierarchy_name;
    v["level_name"] = level_name;
    v["member_name"] = member_name;
    v["parent_unique_name"] = parent_unique_name ? Value(*parent_unique_name) : Value();
    v["level_unique_name"] = level_unique_name;
    v["level_number"] = level_number;
    v["parent_level"] = parent_level ? Value(*parent_level) : Value();
    v["parent_count"] = parent_count;
    v["levels_till_current"] = levels_till_current;
    v["levels_till_child"] = levels_till_child;
    v["member_tuple"] = member_tuple;
    return v;
}

std::vector<std::string> hierarchy_levels(const Value& cube_object) {
    std::vector<std::string> out;
    const Value& levels = get_or_none(cube_object, "hierarchy_levels");
    if (!levels.is_array()) return out;
    for (const auto& l : levels)
        if (l.is_string()) out.push_back(l.get<std::string>());
    return out;
}

MemberInfo get_member_info(const Value& cube_definition, std::string_view member_unique_name) {
    const std::string_view name = first_name(member_unique_name);

    const auto pieces = split(name, "].");
    if (pieces.size() < 2)
        throw std::runtime_error(fmt::format("Invalid member unique name: '{}'", member_unique_name));
    MemberInfo info;
    info.hierarchy_name = std::string(strip_chars(pieces[1], "[]"));
    const std::vector<RegexMatch> key_parts = key_part_pattern().find_all(name);
    if (!key_parts.empty() && key_parts.back().end() == name.size()) {
        // The name ends in a key: the member is named by that key (which may hold "[" or "]").
        info.member_name = bracket_unquoted(key_parts.back().group(1));
    } else {
        const size_t last_open = name.rfind('[');
        info.member_name = std::string(
            strip_chars(last_open == std::string_view::npos ? name : name.substr(last_open + 1), "]"));
    }

    const Value& cube_objects = get_or_none(cube_definition, "cube_objects");
    const Value& hierarchy = get_or_none(cube_objects, info.hierarchy_name);
    if (!hierarchy.is_object())
        throw std::runtime_error(fmt::format("Unknown hierarchy: '{}'", info.hierarchy_name));
    const auto levels = hierarchy_levels(hierarchy);

    // The All member is named without key parts; a key "All" (".&[All]") is an ordinary member.
    if (key_parts.empty() && info.member_name == "All") {
        info.all_member = true;
        info.level_name = info.hierarchy_name;
        info.level_unique_name = all_level_unique_name(info.hierarchy_name);
        if (!levels.empty()) info.levels_till_child.push_back(levels.front());
        return info;
    }

    std::vector<std::string> keys;
    for (const auto& m : key_parts) keys.push_back(bracket_unquoted(m.group(1)));
    const long n = static_cast<long>(keys.size());
    const long count = static_cast<long>(levels.size());
    // The level at position n-1; with no key part that is the last level.
    const long level_index = n == 0 ? count - 1 : n - 1;
    if (n > count || level_index < 0)
        throw std::runtime_error(fmt::format("The member '{}' has more key parts than the hierarchy '{}' has levels",
                                             member_unique_name, info.hierarchy_name));
    info.level_name = levels[static_cast<size_t>(level_index)];
    // The parent's name is the member's own without its last key part, keys written as they came.
    info.parent_unique_name = n >= 2 ? std::string(name.substr(0, key_parts.back().start()))
                                     : all_level_unique_name(info.hierarchy_name);
    info.level_unique_name = fmt::format("[dimension].[{}].[{}]", info.hierarchy_name, info.level_name);
    info.level_number = n;
    info.parent_level = n - 1;
    info.parent_count = n;
    info.levels_till_current.assign(levels.begin(), levels.begin() + n);
    info.levels_till_child.assign(levels.begin(), levels.begin() + std::min(n + 1, count));
    // ".Children" after the last key (a key may hold that text itself).
    if (n > 0 && n == count && name.substr(key_parts.back().end()).find(".Children") != std::string_view::npos)
        keys.back() = "Null";
    info.member_tuple = std::move(keys);
    return info;
}

const Value& get_hierarchy(const Value& cube_definition, std::string_view item) {
    std::string name(item);
    const Value& level = get_or_none(get_or_none(cube_definition, "levels"), item);
    if (truthy(level)) {
        const Value& h = get_or_none(level, "hierarchy");
        if (!h.is_string()) throw std::runtime_error(fmt::format("The level '{}' has no hierarchy", item));
        name = h.get<std::string>();
    }
    const Value& cube_object = get_or_none(get_or_none(cube_definition, "cube_objects"), name);
    if (!cube_object.is_object()) throw std::runtime_error(fmt::format("Unknown hierarchy: '{}'", name));
    return cube_object;
}

std::string get_child_name(const Value& cube_definition, std::string_view item) {
    const Value& child = get_or_none(get_or_none(get_or_none(cube_definition, "cube_objects"), item), "child");
    return child.is_string() ? child.get<std::string>() : std::string(item);
}

std::vector<std::string> get_parent_name_list(const Value& cube_definition, std::string_view item) {
    const std::vector<std::string> fallback{std::string(item)};
    const Value* hierarchy = nullptr;
    try {
        hierarchy = &get_hierarchy(cube_definition, item);
    } catch (const std::runtime_error&) {
        return fallback;  // "Measures" and names that are no level of a hierarchy
    }
    const auto levels = hierarchy_levels(*hierarchy);
    const auto it = std::find(levels.begin(), levels.end(), item);
    if (it == levels.end()) return fallback;
    return {levels.begin(), it + 1};
}

} // namespace qv::mdx
