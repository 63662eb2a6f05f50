/*
 * Sorts the lines of a script into the cube block, source blocks, role blocks and free SQL in one
 * forward pass. parse() is a chain of tests in which the first match takes the line, so the order
 * of the steps decides what a line means. An open source is built aside and moved into the result
 * when the next cube, source or role directive or the end of the text closes it. A role's filter
 * lines are followed by a second, separate state, which read_filter_line() moves on.
 */
#include "checker/checker_parser.h"

#include "checker/annotations.h"
#include "checker/checker_patterns.h"
#include "common/text.h"

namespace qv {

namespace {

//! What a field line or calculated-field line holds: absent when the line has no AS alias.
struct FieldLine {
    std::string alias;
    std::string expression;
    Annotations annotations;
};

// Matches the stripped `line` but reads the annotations from `raw`. The alias must be followed by
// a comment or the line end: ", sum(x) AS s_sum_x --note" gives alias "s_sum_x" and expression
// "sum(x)", while "sum(x) AS s_sum_x," gives no value.
std::optional<FieldLine> read_field_line(std::string_view line, std::string_view raw) {
    const CheckerPatterns& re = checker_patterns();
    const auto alias = re.RE_AS_ALIAS.search(line);
    if (!alias) return std::nullopt;
    FieldLine f;
    f.alias = std::string(alias->group(1));
    const auto expr = re.RE_EXPRESSION.match(line);
    // A line with nothing in front of AS, such as "AS x --note", does not match, so the whole line
    // stands in and the next step cuts it to "AS x".
    const std::string expression(expr ? strip(expr->group(1)) : line);
    f.expression = std::string(strip(re.RE_TRAILING_COMMENT.replace(expression, "")));
    f.annotations = _parse_annotations(raw);
    return f;
}

//! Stores a role value by the key of its next-line directive.
void store_role_value(UserRole& role, std::string_view key, const std::string& value) {
    // Groups and access filters pile up over repeated directives, while the three visibility
    // fields keep the last value. An unknown key is dropped, so a new entry in
    // NEXT_LINE_DIRECTIVES needs a branch here too.
    if (key == "groups") role.groups.push_back(value);
    else if (key == "calc_visible") role.calculated_visible = value;
    else if (key == "measures_visible") role.measures_visible = value;
    else if (key == "dimensions_visible") role.dimensions_visible = value;
    else if (key == "access_filters") role.access_filters.push_back(value);
}

//! Where the reading of one role block's filter lines stands.
enum class FilterReading { Before, Reading, Done };

//! Notes `raw` among the role's filter lines when the definition store reads it as one: the text after the
//! first "--olap_access_filters" of a role block up to a second one. A "--olap_user_role" anywhere starts a
//! role block of the store's own, also where the line opens no role here.
void read_filter_line(UserRole& role, FilterReading& state, long long lineno, std::string_view raw) {
    static constexpr std::string_view kFilters = "--olap_access_filters";
    if (raw.find("--olap_user_role") != std::string_view::npos) {
        state = FilterReading::Before;
        return;
    }
    const size_t at = raw.find(kFilters);
    if (state == FilterReading::Before) {
        if (at == std::string_view::npos) return;
        state = FilterReading::Reading;
        // Text behind the marker already counts: "--olap_access_filters a = 1" notes " a = 1".
        // With the marker alone nothing is left to note, and reading goes on with the next line.
        raw = raw.substr(at + kFilters.size());
        if (const size_t again = raw.find(kFilters); again != std::string_view::npos) {
            state = FilterReading::Done;
            raw = raw.substr(0, again);
        }
    } else if (state == FilterReading::Reading && at != std::string_view::npos) {
        // The text in front of a closing marker still belongs to the filter and is noted below.
        state = FilterReading::Done;
        raw = raw.substr(0, at);
    } else if (state == FilterReading::Done) {
        return;
    }
    // The length is taken without the outer blanks, but the text is stored with them. Empty text
    // and a single character, such as a lone ")", are skipped.
    if (char_count(strip(raw)) > 1) role.filter_lines.emplace_back(lineno, std::string(raw));
}

// The whole stripped line must equal the directive, in the same case. "--olap_access_filters a =
// 1" therefore gives no key, though read_filter_line() takes its text.
std::optional<std::string_view> next_line_key(std::string_view line) {
    for (const auto& d : NEXT_LINE_DIRECTIVES)
        if (line == d.directive) return d.key;
    return std::nullopt;
}

} // namespace

ParseResult parse(std::string_view text) {
    const CheckerPatterns& re = checker_patterns();
    ParseResult out;
    std::optional<OlapCube>& cube = out.cube;
    std::optional<OlapSource> current_source;
    // Roles are appended when they open, so the open role is addressed by its index.
    std::optional<size_t> current_role;
    // in_columns may stay set while in_jinja is on; that does no harm because step 8 takes the
    // line before step 11 looks at in_columns.
    bool in_columns = false, in_calc_fields = false, in_jinja = false;
    struct Pending {
        std::string_view key;
        size_t role;
    };
    std::optional<Pending> next_ctx;
    FilterReading filters = FilterReading::Before;

    const auto close_source = [&] {
        if (current_source) out.sources.push_back(std::move(*current_source));
        // A moved-from optional still holds a value, so without the reset the next call would
        // append a hollow source.
        current_source.reset();
    };

    const std::vector<std::string> lines = splitlines(text);
    for (size_t idx = 0; idx < lines.size(); ++idx) {
        const long long lineno = static_cast<long long>(idx) + 1;
        const std::string& raw = lines[idx];
        const std::string_view line = strip(raw);

        // 1. The value line of a pending role directive.
        if (next_ctx) {
            // Cleared before use, so a directive waits for one line only. A blank line or another
            // "--olap_" line drops the wait and goes through the steps below: "--olap_user_groups"
            // followed by "--olap_measures_visible" stores no group.
            const Pending pending = *next_ctx;
            next_ctx.reset();
            if (!line.empty() && !line.starts_with("--olap_")) {
                store_role_value(out.roles[pending.role], pending.key, std::string(line));
                // The `continue` skips step 7, so the value line has to be offered to the filter
                // reading here; after "--olap_access_filters" it is the first filter line.
                read_filter_line(out.roles[pending.role], filters, lineno, raw);
                continue;
            }
        }
        // 2. Cube directive.
        if (re.RE_CUBE.match(line)) {
            close_source();
            // `cube` refers into the result, so a second cube directive discards the fields and
            // template lines of the first.
            cube = OlapCube{};
            cube->start_line = lineno;
            current_role.reset();
            in_columns = in_calc_fields = in_jinja = false;
            continue;
        }
        // 3. Calculated-fields directive, only inside the cube block.
        if (cube && !current_source && re.RE_CALC_FIELDS.match(line)) {
            // Inside a source this directive is not recognised and is kept as one of the source's
            // own lines.
            in_calc_fields = true;
            in_jinja = false;
            continue;
        }
        // 4. Template directive.
        if (re.RE_JINJA.match(line)) {
            in_jinja = true;
            in_calc_fields = false;
            // An open source takes the template before the cube does. With neither present, step 8
            // still consumes the template's lines but stores them nowhere.
            if (current_source) current_source->jinja_start_line = lineno;
            else if (cube) cube->jinja_start_line = lineno;
            continue;
        }
        // 5. Source directive.
        if (const auto m = re.RE_SOURCE.match(line)) {
            close_source();
            current_source = OlapSource{};
            current_source->name = std::string(strip(m->group(1)));
            current_source->start_line = lineno;
            current_role.reset();
            in_columns = in_calc_fields = in_jinja = false;
            continue;
        }
        // 6. Role directive.
        if (re.RE_USER_ROLE.match(line)) {
            close_source();
            out.roles.push_back(UserRole{});
            out.roles.back().start_line = lineno;
            current_role = out.roles.size() - 1;
            filters = FilterReading::Before;
            in_columns = in_calc_fields = in_jinja = false;
            continue;
        }
        // 7. A role block takes every other line; only its next-line directives mean something.
        if (current_role) {
            read_filter_line(out.roles.back(), filters, lineno, raw); // the open role is the last one
            if (const auto key = next_line_key(line)) next_ctx = Pending{*key, *current_role};
            continue;
        }
        // 8. Template line.
        if (in_jinja) {
            if (current_source) current_source->jinja_lines.push_back(raw);
            else if (cube) cube->jinja_lines.push_back(raw);
            continue;
        }
        // 9. Calculated-field line.
        if (in_calc_fields && cube && !line.empty()) {
            if (auto f = read_field_line(line, raw)) {
                cube->calc_fields.push_back(CalcField{lineno, std::move(f->alias), std::move(f->expression), raw,
                                                      std::move(f->annotations.translation),
                                                      std::move(f->annotations.format),
                                                      std::move(f->annotations.folder)});
            } else {
                cube->no_alias_lines.emplace_back(lineno, raw);
            }
            continue;
        }
        // 10. Free SQL line.
        if (!current_source) {
            // Lines ahead of the first directive land here, and so do lines of the cube block
            // outside its calculated fields and template.
            if (!line.empty()) out.cte_lines.push_back(raw);
            continue;
        }
        // 11. Source line.
        OlapSource& src = *current_source;
        // Stored before it is classified, so sql_lines also holds blank lines, field lines and the
        // measures and dimensions directives; template lines never get this far.
        src.sql_lines.push_back(raw);
        // Only a SELECT alone on its line counts. Fields are collected from a measures or
        // dimensions directive onwards, not from SELECT.
        if (to_upper(line) == "SELECT") {
            src.has_select = true;
            in_columns = false;
        } else if (re.RE_MEASURES.match(line)) {
            src.source_type = "measures";
            in_columns = true;
        } else if (re.RE_DIMENSIONS.match(line)) {
            src.source_type = "dimensions";
            in_columns = true;
        } else if (re.RE_FROM.match(line)) {
            src.has_from = true;
            in_columns = false;
        } else if (in_columns && !line.empty()) {
            // Must come before the field reading: "LEFT JOIN t AS b" ends in an alias and would
            // otherwise be stored as a column named b.
            if (re.RE_SQL_CLAUSE.match(line)) {
                in_columns = false;
            } else if (auto f = read_field_line(line, raw)) {
                Annotations& a = f->annotations;
                src.columns.push_back(ColumnDef{lineno, std::move(f->alias), std::move(f->expression), raw,
                                                std::move(a.translation), std::move(a.format),
                                                std::move(a.hierarchy), std::move(a.relationship),
                                                std::move(a.folder), a.hide});
            } else {
                src.no_alias_lines.emplace_back(lineno, raw);
            }
        }
    }
    // No directive follows the last source, so it is stored here.
    close_source();
    return out;
}

} // namespace qv
