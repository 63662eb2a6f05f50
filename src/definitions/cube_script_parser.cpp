// Cube script -> cube definition of one user.
//
// A cube script is read by plain substring searches over the whole script or one block, not line by line:
//   preamble (cte) | --olap_cube: calculated-field blocks, cube template (--olap_jinja)
//   | --olap_source blocks: name, SELECT, --olap_drillthrough list, --olap_dimensions / --olap_measures
//     field lines, main FROM, LEFT JOINs, source template (--olap_jinja)
//   | --olap_user_role blocks.
// Markers searched without regard to case cut the script as written at the place where they stand.
#include "checker/syntax_checker.h"
#include "common/errors.h"
#include "common/log.h"
#include "common/text.h"
#include "definitions/db_methods.h"
#include "definitions/field_lines.h"
#include "definitions/roles.h"
#include "definitions/script_text.h"
#include "definitions/source_joins.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace qv {
namespace {

namespace st = script_text;

constexpr std::string_view kCheckOn = "--definition_check_on";
constexpr std::string_view kUserRole = "--olap_user_role";
constexpr std::string_view kSource = "--olap_source";
constexpr std::string_view kCube = "--olap_cube";
constexpr std::string_view kJinja = "--olap_jinja";
constexpr std::string_view kCalculatedFields = "--olap_calculated_fields";
constexpr std::string_view kFrom = "FROM ";

// The checker's issues; a checker that fails counts as having found nothing, and says so in the log so a
// broken check is never silent.
std::vector<Issue> checker_issues(const std::string& text) {
    try {
        return DB_METHODS::syntax_check(text, {"CHK_MEASURE_ALIAS_FORMAT"});
    } catch (const std::exception& e) {  // loading the cube must not depend on the checker
        logger().error("cube script check failed: {}", log_escape(e.what()));
    } catch (...) {
        logger().error("cube script check failed with an unknown error");
    }
    return {};
}

// The maps every block's fields are merged into, entry by entry: a key already present keeps its place and
// takes the new entry. Kept as OrderedMaps while the blocks are read, so that a merge costs one hashed
// lookup per entry, with the alias index the calculated fields search for the fields they name.
struct FieldMaps {
    OrderedMap<Value> cube_objects, objects_reverse, levels;
    FieldReferences references;

    void merge(FieldRecords&& fields) {
        for (auto& [key, value] : fields.cube_objects) cube_objects.set(key, std::move(value));
        for (auto& [key, value] : fields.objects_reverse) {
            references.set(key, value.at("level_translate"));
            objects_reverse.set(key, std::move(value));
        }
        for (auto& [key, value] : fields.levels) levels.set(key, std::move(value));
    }
};

// The text right after the first `directive` (any case) up to `end` (clamped), or none without it.
std::optional<std::string_view> field_lines(std::string_view block, std::string_view directive, size_t end) {
    const size_t at = st::find_ci(block, directive);
    if (at == st::npos) return std::nullopt;
    return st::slice(block, at + directive.size(), end);
}

Value drillthrough_list(std::string_view block) {
    static constexpr std::string_view kDrillthrough = "--OLAP_DRILLTHROUGH";
    Value tokens = Value::array();
    const size_t at = st::find_ci(block, kDrillthrough);
    if (at == st::npos) return tokens;
    std::string_view text = block.substr(at + kDrillthrough.size());
    text = text.substr(0, std::min(st::find_ci(text, "--olap_"), text.size()));
    for (const auto& token : split(text, ","))
        if (const auto t = strip(token); !t.empty()) tokens.push_back(std::string(t));
    return tokens;
}

// Reads source block `n`: its SourceInfo and TableInfo into the definition, and its fields.
void read_source_block(std::string_view whole_block, long long n, const Value& user_access, Value& definition,
                       FieldMaps& fields) {
    std::string_view block = whole_block;
    std::string jinja;
    if (const size_t at = block.find(kJinja); at != st::npos) {
        jinja = std::string(st::before(block.substr(at + kJinja.size()), kJinja));
        block = block.substr(0, at);
    }

    // A block without SELECT takes the rest of its directive line as its name.
    const size_t select = st::find_ci(block, "SELECT");
    const std::string name(strip(select != st::npos ? block.substr(0, select) : st::before(block, "\n")));

    const size_t from = st::rfind_ci(block, kFrom);
    const std::string table(
        from == st::npos ? std::string_view{} : strip(st::slice(block, from + kFrom.size(), st::find_ci(block, "LEFT JOIN"))));
    if (table.empty())
        throw OlapError(fmt::format("Source block {} (\"{}\") of the cube script has no table after its FROM", n, name));
    const std::string alias = st::table_alias(table);

    std::string type = "dimension";
    if (const auto lines = field_lines(block, "--OLAP_DIMENSIONS", from))
        fields.merge(read_field_records(*lines, "dimension", n, name, user_access, alias, nullptr));
    if (const auto lines = field_lines(block, "--OLAP_MEASURES", from)) {
        type = "measure";
        fields.merge(read_field_records(*lines, "measure", n, name, user_access, alias, nullptr));
    }

    Value source = Value::object();
    source["table"] = table;
    source["type"] = type;
    source["table_name"] = alias;
    source["jinja"] = jinja;
    Value table_info = source;
    source["parts"] = Value::array();
    source["drillthrough"] = drillthrough_list(whole_block);
    definition["sources"][num_key(n)] = std::move(source);
    definition["tables"][alias] = std::move(table_info);
}

// Calculated-field blocks of the cube block: "--olap_calculated_fields <name>" and field lines below.
void read_calculated_fields(std::string_view cube_block, const Value& user_access, FieldMaps& fields) {
    const auto pieces = st::split_at(cube_block, kCalculatedFields);
    for (size_t i = 1; i < pieces.size(); ++i) {
        const size_t line_end = pieces[i].find('\n');
        if (line_end == st::npos)
            throw OlapError(fmt::format("Calculated-field block \"{}\" of the cube script has no field lines",
                                        std::string(strip(pieces[i]))));
        const std::string name(strip(pieces[i].substr(0, line_end)));
        fields.merge(read_field_records(pieces[i].substr(line_end + 1), "calculated_field", Value(), name,
                                        user_access, Value(), &fields.references));
    }
}

// The role's filters, keyed by field alias as written, rekeyed to level keys. Built as a new map so that
// no filter is lost: filters of several aliases that land on one level key (the same alias in two letter
// cases, or two fields sharing a caption) must all hold, so such a level keeps only the members every one
// of them allows, and the no-rows marker when none is left.
Value access_filters_by_level(const Value& by_alias, const Value& objects_reverse) {
    Value by_level = Value::object();
    for (const auto& [alias, tuples] : by_alias.items()) {
        const Value& info = get_or_none(objects_reverse, to_upper(alias));
        if (info.is_null())
            throw OlapError(fmt::format(
                "The access filter on \"{}\" names no field of the cube that the role lets the user see", alias));
        const std::string level_key = info.at("level_translate").get<std::string>();
        if (!by_level.contains(level_key)) {
            by_level[level_key] = tuples;
            continue;
        }
        Value& kept = by_level[level_key];
        Value narrowed = Value::array();
        for (const auto& t : kept)
            if (t != kNoRowsMarker && std::find(tuples.begin(), tuples.end(), t) != tuples.end() &&
                std::find(narrowed.begin(), narrowed.end(), t) == narrowed.end())
                narrowed.push_back(t);
        kept = narrowed.empty() ? Value::array({std::string(kNoRowsMarker)}) : std::move(narrowed);
    }
    return by_level;
}

} // namespace

Value DB_METHODS::get_cube_definition(const std::string& view_query, const std::string& user_name,
                                      const Value& user_groups) const {
    // 1-3: checking; fatal when the script asks for it, and then before anything else. A block the store
    // would read otherwise than it stands is refused always: it would drop a filter or a join silently.
    const bool check_fatal = view_query.find(kCheckOn) != std::string::npos;
    const std::string checked = check_fatal ? replace_all(view_query, kCheckOn, "") : view_query;
    std::vector<Issue> issues = checker_issues(checked);
    if (check_fatal && !issues.empty()) throw SyntaxProblem(std::move(issues));
    std::vector<Issue> misread;
    for (const Issue& issue : issues)
        if (issue.check_id == kBlockOrderCheck) misread.push_back(issue);
    if (!misread.empty()) throw SyntaxProblem(std::move(misread));

    // 4-5: normalise, then the user's role.
    const std::string text = view_query_format(replace_all(checked, "`", "'"));
    const size_t role_at = text.find(kUserRole);
    const std::string_view role_text = role_at == st::npos ? std::string_view{} : std::string_view(text).substr(role_at);
    Value user_access = qv::get_user_access(role_text, user_name, user_groups);
    if (!user_access.at("have_access").get<bool>()) throw OlapError("User does not have access to the cube");

    // 6-8: head (preamble and cube block) and source blocks.
    const auto pieces = st::split_at(st::before(text, kUserRole), kSource);
    const std::string_view head = pieces[0];
    const std::string_view preamble = st::before(head, kCube);
    std::string_view cube_block;
    std::string cube_template;
    if (const size_t at = head.find(kCube); at != st::npos) {
        cube_block = st::before(head.substr(at + kCube.size()), kCube);
        if (const size_t j = cube_block.find(kJinja); j != st::npos) {
            cube_template = std::string(cube_block.substr(j + kJinja.size()));
            cube_block = cube_block.substr(0, j);
        }
    }

    // 9
    Value definition = Value::object();
    for (const char* key : {"cube_objects", "objects_reverse", "sources", "joins", "tables", "tables_joins", "levels"})
        definition[key] = Value::object();
    definition["access_filters"] = user_access.at("access_filters");
    definition["cte"] = char_count(strip(preamble)) < 5 ? std::string() : std::string(preamble);
    definition["jinja"] = cube_template;
    definition["syntax_problem_list"] = issues_to_value(issues);

    // 10-11: source blocks, then the joins between them.
    FieldMaps fields;
    std::vector<std::string> source_blocks(pieces.begin() + 1, pieces.end());
    for (size_t i = 0; i < source_blocks.size(); ++i)
        read_source_block(source_blocks[i], static_cast<long long>(i + 1), user_access, definition, fields);
    read_source_joins(source_blocks, definition);

    // 12-13
    read_calculated_fields(cube_block, user_access, fields);
    definition["cube_objects"] = to_value(std::move(fields.cube_objects));
    definition["objects_reverse"] = to_value(std::move(fields.objects_reverse));
    definition["levels"] = to_value(std::move(fields.levels));
    definition["access_filters"] = access_filters_by_level(user_access.at("access_filters"), definition["objects_reverse"]);
    return definition;
}

} // namespace qv
