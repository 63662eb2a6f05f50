#include "definitions/field_lines.h"

#include "common/errors.h"
#include "common/regex.h"
#include "common/text.h"
#include "definitions/script_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>

namespace qv {
namespace {

// Level keys no field may take: the keys a hierarchy record holds beside its level entries, and the key of
// the pseudo level "Measures" that every measures block adds to the levels.
constexpr std::array<std::string_view, 9> kReservedLevelKeys = {
    "object_folder", "object_type",      "source_number", "table_name", "many_levels",
    "child",         "hierarchy_levels", "object_hide",   "Measures"};

// The value of an annotation such as --format='#,##0': the first occurrence with a non-empty value.
std::optional<std::string> annotation(std::string_view segment, std::string_view name) {
    static const Regex translation("--translation='([^']+)'");
    static const Regex format("--format='([^']+)'");
    static const Regex hierarchy("--hierarchy='([^']+)'");
    static const Regex folder("--folder='([^']+)'");
    const Regex& re = name == "translation" ? translation
                      : name == "format"    ? format
                      : name == "hierarchy" ? hierarchy
                                            : folder;
    if (auto m = re.search(segment)) return std::string(m->group(1));
    return std::nullopt;
}

bool list_holds(const Value& list, std::string_view item) {
    if (!list.is_array()) return false;
    return std::any_of(list.begin(), list.end(), [&](const Value& v) { return v.is_string() && v == item; });
}

struct Field {
    std::string expression;  // level_sql
    std::string alias;       // as written
};

// Expression part, expression and alias of one trimmed segment.
Field read_field(std::string_view segment) {
    const size_t comment = segment.find("--");
    std::string_view part = (comment != script_text::npos && comment > 0) ? segment.substr(0, comment) : segment;
    part = strip(strip_chars(strip(part), ","));
    if (const size_t as = script_text::rfind_ci(part, " AS "); as != script_text::npos)
        return {std::string(strip(part.substr(0, as))), std::string(part.substr(as + 4))};
    return {std::string(part), std::string(strip(replace_all(part, ".", "_")))};
}

// Level keys of the indexed fields whose level name stands as a whole word in the upper-cased expression.
Value references(const std::string& expression, const Value& objects_reverse_base) {
    Value refs = Value::array();
    const std::string upper = to_upper(expression);
    for (const auto& [level_name, alias_info] : objects_reverse_base.items()) {
        const Regex whole_word("\\b" + Regex::escape(level_name) + "\\b");
        if (whole_word.contains(upper)) refs.push_back(alias_info.at("level_translate"));
    }
    return refs;
}

} // namespace

std::vector<std::string> split_by_comma_top_level(std::string_view text) {
    std::vector<std::string> pieces;
    std::string piece;
    int depth = 0;
    char quote = 0;
    for (const char c : text) {  // every delimiter is ASCII, so walking bytes keeps characters whole
        if (quote) {
            piece += c;
            if (c == quote) quote = 0;
        } else if (c == '\'' || c == '`') {
            piece += c;
            quote = c;
        } else if (c == '(' || c == '[') {
            piece += c;
            ++depth;
        } else if (c == ')' || c == ']') {
            piece += c;
            --depth;
        } else if (c == ',' && depth == 0) {
            pieces.push_back(std::move(piece));
            piece.clear();
        } else {
            piece += c;
        }
    }
    if (!piece.empty()) pieces.push_back(std::move(piece));
    return pieces;
}

Value measures_pseudo_level() {
    Value level = Value::object();
    level["object_folder"] = "";
    level["object_type"] = "measure";
    level["many_levels"] = false;
    level["hierarchy"] = "Measures";
    level["parent"] = "Measures";
    level["level_sql"] = "";
    level["level_name"] = "Measures";
    level["child"] = nullptr;
    level["hierarchy_level_number"] = 0;
    level["source_number"] = nullptr;
    level["table_name"] = nullptr;
    return level;
}

FieldsSettings get_fields_settings(std::string_view sql_text, const std::string& field_type, const Value& part_number,
                                   const std::string& source_name, const Value& user_access, const Value& table_name,
                                   const Value& objects_reverse_base) {
    FieldsSettings out;
    const Value& visible = user_access.at(field_type);
    const Value& access_filters = user_access.at("access_filters");

    for (const auto& raw : split_by_comma_top_level(sql_text)) {
        const std::string_view segment = strip(raw);
        if (char_count(segment) <= 2) continue;
        const Field field = read_field(segment);

        const std::string level_key = annotation(segment, "translation").value_or(field.alias);
        // Refused for every user alike, whether or not the role shows the field.
        if (std::find(kReservedLevelKeys.begin(), kReservedLevelKeys.end(), level_key) !=
            kReservedLevelKeys.end())
            throw OlapError(fmt::format(
                "The field \"{}\" in \"{}\" cannot be named \"{}\": the name is reserved; choose another alias "
                "or --translation",
                std::string(segment), source_name, level_key));

        const bool kept = list_holds(visible, "all") || list_holds(visible, source_name) ||
                          list_holds(visible, field.alias) ||
                          (access_filters.is_object() && access_filters.contains(field.alias));
        if (!kept) continue;

        // "--hidden" is the spelling authors also write; it hides as "--hide" does.
        const bool hide =
            segment.find("--hide") != script_text::npos || segment.find("--hidden") != script_text::npos;
        const std::string hierarchy = annotation(segment, "hierarchy").value_or(level_key);
        const std::string folder = annotation(segment, "folder").value_or(source_name);
        const std::string format = annotation(segment, "format").value_or("");
        const std::string level_name = to_upper(field.alias);
        const Value calculated_field_measures =
            objects_reverse_base.is_null() ? Value() : references(field.expression, objects_reverse_base);

        if (!out.cube_objects.contains(hierarchy)) {
            Value object = Value::object();
            object["object_folder"] = folder;
            object["object_type"] = field_type;
            object["source_number"] = part_number;
            object["table_name"] = table_name;
            object["many_levels"] = false;
            object["child"] = level_key;
            object["hierarchy_levels"] = Value::array({level_key});
            object["object_hide"] = hide;
            Value entry = Value::object();
            entry["level_sql"] = field.expression;
            entry["level_name"] = level_name;
            entry["child"] = nullptr;
            entry["parent"] = hierarchy;
            entry["hierarchy_level_number"] = 0;
            entry["format_string"] = format;
            entry["calculated_field_measures"] = calculated_field_measures;
            object[level_key] = std::move(entry);
            out.cube_objects[hierarchy] = std::move(object);

            Value level = Value::object();
            level["object_folder"] = folder;
            level["object_type"] = field_type;
            level["many_levels"] = false;
            level["hierarchy"] = hierarchy;
            level["parent"] = hierarchy;
            level["level_sql"] = field.expression;
            level["level_name"] = level_name;
            level["child"] = nullptr;
            level["hierarchy_level_number"] = 0;
            level["source_number"] = part_number;
            level["table_name"] = table_name;
            level["format_string"] = format;
            level["calculated_field_measures"] = calculated_field_measures;
            out.levels[level_key] = std::move(level);
        } else {
            // A further level of a hierarchy already begun in this block: it goes below the last one.
            Value& object = out.cube_objects[hierarchy];
            Value& hierarchy_levels = object["hierarchy_levels"];
            const std::string previous = hierarchy_levels.back().get<std::string>();
            object[previous]["child"] = level_key;
            object["many_levels"] = true;
            hierarchy_levels.push_back(level_key);
            const long long number = static_cast<long long>(hierarchy_levels.size()) - 1;
            Value entry = Value::object();
            entry["level_sql"] = field.expression;
            entry["level_name"] = level_name;
            entry["child"] = nullptr;
            entry["parent"] = previous;
            entry["hierarchy_level_number"] = number;
            object[level_key] = std::move(entry);
            if (folder != source_name) object["object_folder"] = folder;

            Value& previous_level = out.levels[previous];
            previous_level["child"] = level_key;
            previous_level["many_levels"] = true;

            Value level = Value::object();
            level["object_folder"] = object["object_folder"];
            level["object_type"] = field_type;
            level["many_levels"] = true;
            level["hierarchy"] = hierarchy;
            level["parent"] = previous;
            level["level_sql"] = field.expression;
            level["level_name"] = level_name;
            level["child"] = nullptr;
            level["hierarchy_level_number"] = number;
            level["source_number"] = part_number;
            level["table_name"] = table_name;
            out.levels[level_key] = std::move(level);
        }
        Value alias_info = Value::object();
        alias_info["level_translate"] = level_key;
        alias_info["hierarchy"] = hierarchy;
        out.objects_reverse[level_name] = std::move(alias_info);
    }
    if (field_type == "measure") out.levels["Measures"] = measures_pseudo_level();
    return out;
}

} // namespace qv
