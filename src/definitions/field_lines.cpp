/*
 * Turns a run of comma-separated field lines into three ordered maps: hierarchies by name, level
 * records by level key, and a reverse map from upper-case alias to level key. A segment is cut
 * out, parsed into expression and alias, tested against what the user may see, and then either
 * begins a hierarchy or goes below the last level of one. FieldReferences indexes aliases of
 * fields already read, so that a calculated field's expression can be resolved to level keys; the
 * fields it names must therefore be registered first.
 */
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
    // The patterns are built once and shared by later calls. A value runs to the next single
    // quote, so it cannot contain one. Names other than the first three fall through to the folder
    // pattern.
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

// A value that is not an array holds nothing, and entries that are not strings never match. The
// comparison respects letter case.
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
    // Annotations start at the first "--" and are cut off here. A segment that starts with "--" is
    // left whole, because a cut at position 0 would leave no expression.
    const size_t comment = segment.find("--");
    std::string_view part = (comment != script_text::npos && comment > 0) ? segment.substr(0, comment) : segment;
    part = strip(strip_chars(strip(part), ","));
    // The last " AS " is the one that names the field: "CAST(qty AS INT) AS sold" gives the
    // expression "CAST(qty AS INT)" and the alias "sold". Adding 4 skips the four characters of "
    // AS ".
    if (const size_t as = script_text::rfind_ci(part, " AS "); as != script_text::npos)
        return {std::string(strip(part.substr(0, as))), std::string(part.substr(as + 4))};
    // Without an alias the expression names itself with dots replaced, so "t.city" gets the alias
    // "t_city".
    return {std::string(part), std::string(strip(replace_all(part, ".", "_")))};
}

// A record whose keys are distinct by construction: its entries are appended in order, without the map's
// search for each key, into room reserved for all of them. A cube of many fields is made of such records.
class Record {
public:
    // The size just reserves room and sets no limit; it should match the number of add calls that
    // follow.
    explicit Record(size_t size) { entries().reserve(size); }
    // No check for a repeated key is made here, so callers must pass distinct ones. Returning the
    // record lets calls be chained up to take.
    Record& add(std::string_view key, Value value) {
        entries().emplace_back(std::string(key), std::move(value));
        return *this;
    }
    // Moves the finished object out, so the record is spent after this call.
    Value take() { return std::move(value_); }

private:
    // Reaches the plain sequence beneath the ordered object type, where appending does not look
    // for an existing key.
    Value::object_t::Container& entries() {
        return static_cast<Value::object_t::Container&>(value_.get_ref<Value::object_t&>());
    }
    Value value_ = Value::object();
};

// The entry under `key` of a hierarchy record, searched from its end: the level just read is the last entry.
Value& level_entry(Value& object, const std::string& key) {
    auto& entries = object.get_ref<Value::object_t&>();
    for (auto it = entries.rbegin(); it != entries.rend(); ++it)
        if (it->first == key) return it->second;
    return object[key];
}

} // namespace

// Goes through set, so an index built from a finished reverse map follows the same rules as one
// filled block by block.
FieldReferences::FieldReferences(const Value& objects_reverse) {
    for (const auto& [level_name, alias_info] : objects_reverse.items())
        set(level_name, alias_info.at("level_translate"));
}

void FieldReferences::set(const std::string& level_name, const Value& level_translate) {
    // A known name keeps its position and just gets the new level key, so the word index, which
    // stores positions, needs no change.
    if (const auto it = positions_.find(level_name); it != positions_.end()) {
        level_keys_[it->second] = level_translate;
        return;
    }
    // The size is read before the push_back below, so it equals the index the new key will take:
    // the third name gets position 2. The three containers must grow together for positions to
    // stay valid.
    positions_.emplace(level_name, level_keys_.size());
    words_.add(level_name, level_keys_.size());
    level_keys_.push_back(level_translate);
}

Value FieldReferences::find(std::string_view expression) const {
    Value refs = Value::array();
    // Names are registered as upper-case aliases, hence the upper-casing of the expression. An
    // expression that names no known field yields an empty array, not null.
    for (const size_t position : words_.find(to_upper(expression))) refs.push_back(level_keys_[position]);
    return refs;
}

std::vector<std::string> split_by_comma_top_level(std::string_view text) {
    std::vector<std::string> pieces;
    std::string piece;
    // Counts round and square brackets together, so the comma in "SUM(a, b) AS s, city" that
    // follows "s" splits while the one inside the brackets does not.
    int depth = 0;
    char quote = 0;
    for (const char c : text) {  // every delimiter is ASCII, so walking bytes keeps characters whole
        // Within quotes, commas and brackets are plain text until the same quote character
        // returns. A doubled quote, as in 'it''s', closes and reopens at once, so the text stays
        // in one piece.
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
            // An empty piece between two commas is kept here; read_field_records drops it by its
            // length test. The clear gives the moved-from string a definite state before reuse.
            pieces.push_back(std::move(piece));
            piece.clear();
        } else {
            piece += c;
        }
    }
    // The last piece has no comma after it and is added here, unless it is empty.
    if (!piece.empty()) pieces.push_back(std::move(piece));
    return pieces;
}

// Has the same keys as the record of a lower hierarchy level. It belongs to no source block, so
// its source number and table name are null, and it is its own hierarchy and parent.
Value measures_pseudo_level() {
    return Record(11)
        .add("object_folder", "")
        .add("object_type", "measure")
        .add("many_levels", false)
        .add("hierarchy", "Measures")
        .add("parent", "Measures")
        .add("level_sql", "")
        .add("level_name", "Measures")
        .add("child", nullptr)
        .add("hierarchy_level_number", 0)
        .add("source_number", nullptr)
        .add("table_name", nullptr)
        .take();
}

FieldsSettings get_fields_settings(std::string_view sql_text, const std::string& field_type, const Value& part_number,
                                   const std::string& source_name, const Value& user_access, const Value& table_name,
                                   const Value& objects_reverse_base) {
    // A null base means no lookup at all, and calculated_field_measures then becomes null. An
    // empty base still builds an index, and the fields get an empty array instead.
    const std::optional<FieldReferences> references =
        objects_reverse_base.is_null() ? std::nullopt : std::optional<FieldReferences>(objects_reverse_base);
    // The pointer leads into the local index, which outlives this call; the records hold copied
    // level keys, not references to it.
    FieldRecords records = read_field_records(sql_text, field_type, part_number, source_name, user_access, table_name,
                                              references ? &*references : nullptr);
    FieldsSettings out;
    out.cube_objects = to_value(std::move(records.cube_objects));
    out.objects_reverse = to_value(std::move(records.objects_reverse));
    out.levels = to_value(std::move(records.levels));
    return out;
}

FieldRecords read_field_records(std::string_view sql_text, const std::string& field_type, const Value& part_number,
                                const std::string& source_name, const Value& user_access, const Value& table_name,
                                const FieldReferences* references) {
    FieldRecords out;
    // These names refer to the members of out, so filling them fills the result.
    auto& [cube_objects, objects_reverse, levels] = out;
    // The lookup throws when the key is missing, so user_access must have an entry for the field
    // type being read as well as access_filters.
    const Value& visible = user_access.at(field_type);
    const Value& access_filters = user_access.at("access_filters");

    for (const auto& raw : split_by_comma_top_level(sql_text)) {
        const std::string_view segment = strip(raw);
        // Drops the blanks left by stray or trailing commas. The limit also applies to a bare
        // two-character column such as "id", while "id AS id" is long enough.
        if (char_count(segment) <= 2) continue;
        const Field field = read_field(segment);

        // For "t.city AS town --translation='City'" the level key is "City", while the alias
        // "town" still decides visibility and, as "TOWN", becomes the level name.
        const std::string level_key = annotation(segment, "translation").value_or(field.alias);
        // Refused for every user alike, whether or not the role shows the field.
        if (std::find(kReservedLevelKeys.begin(), kReservedLevelKeys.end(), level_key) !=
            kReservedLevelKeys.end())
            throw OlapError(fmt::format(
                "The field \"{}\" in \"{}\" cannot be named \"{}\": the name is reserved; choose another alias "
                "or --translation",
                std::string(segment), source_name, level_key));

        // A role may list "all", a whole source by name, or single aliases as written. A field
        // with an access filter is kept even when unlisted, because access_filters_by_level looks
        // it up in objects_reverse and throws if it is absent.
        const bool kept = list_holds(visible, "all") || list_holds(visible, source_name) ||
                          list_holds(visible, field.alias) ||
                          (access_filters.is_object() && access_filters.contains(field.alias));
        if (!kept) continue;

        // "--hidden" is the spelling authors also write; it hides as "--hide" does.
        const bool hide =
            segment.find("--hide") != script_text::npos || segment.find("--hidden") != script_text::npos;
        // Without the annotation a field forms a hierarchy of its own, named after its level key.
        const std::string hierarchy = annotation(segment, "hierarchy").value_or(level_key);
        const std::string folder = annotation(segment, "folder").value_or(source_name);
        const std::string format = annotation(segment, "format").value_or("");
        const std::string level_name = to_upper(field.alias);
        // Null when the caller passes no index, as for dimensions and measures; otherwise an
        // array, possibly empty.
        const Value calculated_field_measures = references ? references->find(field.expression) : Value();

        // The search covers the maps of this call alone, so a hierarchy is continued just by
        // fields from the same run of lines.
        if (Value* const found = cube_objects.find(hierarchy); !found) {
            Value entry = Record(7)
                              .add("level_sql", field.expression)
                              .add("level_name", level_name)
                              .add("child", nullptr)
                              .add("parent", hierarchy)
                              .add("hierarchy_level_number", 0)
                              .add("format_string", format)
                              .add("calculated_field_measures", calculated_field_measures)
                              .take();
            // The level's entry sits beside eight fixed keys in one object. The refusal of
            // reserved names above keeps level_key different from them, which the unchecked append
            // of Record relies on.
            cube_objects.set(hierarchy, Record(9)
                                            .add("object_folder", folder)
                                            .add("object_type", field_type)
                                            .add("source_number", part_number)
                                            .add("table_name", table_name)
                                            .add("many_levels", false)
                                            .add("child", level_key)
                                            .add("hierarchy_levels", Value::array({level_key}))
                                            .add("object_hide", hide)
                                            .add(level_key, std::move(entry))
                                            .take());
            // Repeats the level under its own key, together with the hierarchy's data, so it can
            // be found without knowing its hierarchy. The null child and false many_levels stand
            // until a further level arrives.
            levels.set(level_key, Record(13)
                                      .add("object_folder", folder)
                                      .add("object_type", field_type)
                                      .add("many_levels", false)
                                      .add("hierarchy", hierarchy)
                                      .add("parent", hierarchy)
                                      .add("level_sql", field.expression)
                                      .add("level_name", level_name)
                                      .add("child", nullptr)
                                      .add("hierarchy_level_number", 0)
                                      .add("source_number", part_number)
                                      .add("table_name", table_name)
                                      .add("format_string", format)
                                      .add("calculated_field_measures", calculated_field_measures)
                                      .take());
        } else {
            // A further level of a hierarchy already begun in this block: it goes below the last one.
            Value& object = *found;
            // If "Country" and then "City" share the hierarchy "Geo", Geo keeps "Country" as its
            // child, its list becomes Country, City, Country's child becomes "City", and City gets
            // the parent "Country" and number 1.
            Value& hierarchy_levels = object["hierarchy_levels"];
            // Held as a copy, because the push_back below can relocate the array's elements.
            const std::string previous = hierarchy_levels.back().get<std::string>();
            level_entry(object, previous)["child"] = level_key;
            object["many_levels"] = true;
            hierarchy_levels.push_back(level_key);
            // Numbers count from 0, so the third level gets 3 - 1 = 2. The size must be read
            // before level_key is added to object: that insertion can relocate its entries and
            // invalidate the hierarchy_levels reference.
            const long long number = static_cast<long long>(hierarchy_levels.size()) - 1;
            object[level_key] = Record(5)
                                    .add("level_sql", field.expression)
                                    .add("level_name", level_name)
                                    .add("child", nullptr)
                                    .add("parent", previous)
                                    .add("hierarchy_level_number", number)
                                    .take();
            // A folder equal to the source name counts as not given, so the hierarchy keeps the
            // folder it has; another one replaces it for the hierarchy and for levels read from
            // here on.
            if (folder != source_name) object["object_folder"] = folder;

            // The previous level is already present, since both branches store their level in
            // cube_objects and in levels. Both copies of its child link have to be updated, or the
            // two maps would disagree.
            Value& previous_level = levels[previous];
            previous_level["child"] = level_key;
            previous_level["many_levels"] = true;

            // Takes the folder from the hierarchy rather than from this segment, so a level
            // without its own annotation inherits the one in force.
            levels.set(level_key, Record(11)
                                      .add("object_folder", object["object_folder"])
                                      .add("object_type", field_type)
                                      .add("many_levels", true)
                                      .add("hierarchy", hierarchy)
                                      .add("parent", previous)
                                      .add("level_sql", field.expression)
                                      .add("level_name", level_name)
                                      .add("child", nullptr)
                                      .add("hierarchy_level_number", number)
                                      .add("source_number", part_number)
                                      .add("table_name", table_name)
                                      .take());
        }
        // The upper-case key lets filters and expressions find a field in any letter case. Aliases
        // that differ just in case share one entry, and the later field replaces the earlier.
        objects_reverse.set(level_name,
                            Record(2).add("level_translate", level_key).add("hierarchy", hierarchy).take());
    }
    // Added even when the user may see none of the block's measures. Since "Measures" is a
    // reserved level key, this cannot overwrite a field.
    if (field_type == "measure") levels.set("Measures", measures_pseudo_level());
    return out;
}

} // namespace qv
