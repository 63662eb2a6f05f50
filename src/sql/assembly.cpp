#include "sql/assembly.h"

#include "sql/sql_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

namespace qv {

AssemblySettings AssemblySettings::from_config(const Value& app_config) {
    AssemblySettings s;
    if (app_config.is_object() && app_config.contains("CONVERT_FIELDS_TO_STRING"))
        s.convert_fields_to_string = truthy(app_config["CONVERT_FIELDS_TO_STRING"]);
    s.write_log = truthy(get_or_none(app_config, "WRITE_LOG"));
    const Value& max_rows = get_or_none(app_config, "MAX_ROWS");
    if (max_rows.is_number()) s.max_rows = max_rows.get<double>();
    return s;
}

std::string sql_from_parts(const AssemblyRequest& request, QueryParts& parts) {
    assembly::Assembly a(request, parts);
    a.preamble();
    a.build_context();
    a.rewrite_joins();
    a.group_sources();
    if (auto refusal = a.project()) return *refusal;
    a.build_grouped_queries();
    return a.finish();
}

namespace assembly {

bool SourceQuery::covers(std::optional<int> source) const { return source && contains(sources, *source); }

Assembly::Assembly(const AssemblyRequest& request, QueryParts& parts)
    : request(request), cube(request.cube), parts(parts), aliases(source_aliases(request.cube)) {
    join_texts.reserve(cube.sources().size());
    for (const CubeSource& source : cube.sources()) {
        auto& texts = join_texts.emplace_back();
        texts.reserve(source.joins.size());
        for (const CubeJoin& join : source.joins) texts.push_back(join.text);
    }
}

const CubeLevel& Assembly::level(std::string_view key) const {
    if (const CubeLevel* l = cube.level(key)) return *l;
    throw std::runtime_error(fmt::format("Unknown level '{}' in cube {}", key, request.cube_name));
}

const CubeHierarchy& Assembly::hierarchy(std::string_view key) const {
    if (const CubeHierarchy* h = cube.hierarchy_of_level(key)) return *h;
    throw std::runtime_error(fmt::format("Unknown hierarchy of '{}' in cube {}", key, request.cube_name));
}

const HierarchyLevel& Assembly::hierarchy_level(std::string_view key) const {
    const CubeHierarchy& h = hierarchy(key);
    if (const HierarchyLevel* l = h.level(key)) return *l;
    throw std::runtime_error(fmt::format("The hierarchy '{}' has no level '{}'", h.name, key));
}

std::string Assembly::lname(std::string_view name) const {
    if (const CubeLevel* l = cube.level(name)) return l->level_name;
    return std::string(name);
}

const std::string& Assembly::join_text(int from, std::size_t join_index) const {
    return join_texts[static_cast<std::size_t>(from) - 1][join_index];
}

void Assembly::preamble() {
    OrderedMap<std::string>& select = parts.sql_text_select;
    for (const auto& [key, item] : select) {
        if (key == kChildren) continue;
        const CubeLevel& l = level(key);
        if (l.object_type == ObjectType::CalculatedField) {
            if (!l.calculated_field_measures) continue;
            for (const std::string& m : *l.calculated_field_measures)
                if (!select.contains(m) && !contains(measures_for_calculated_field, m))
                    measures_for_calculated_field.push_back(m);
        } else if (l.source_number) {
            sources_used.push_back(*l.source_number);
        }
    }
    for (const std::string& m : measures_for_calculated_field) {
        const HierarchyLevel& h = hierarchy_level(m);
        select.set(m, "   " + h.level_sql + " as " + h.level_name);
        if (const auto& n = level(m).source_number) sources_used.push_back(*n);
    }
    for (const auto& [key, condition] : parts.sql_text_where) {
        if (key == kChildren) continue;
        if (const auto& n = level(key).source_number) sources_used.push_back(*n);
    }
}

} // namespace assembly
} // namespace qv
