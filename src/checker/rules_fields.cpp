// Rules on the fields of the cube: alias uniqueness, captions, formats, hierarchies, aggregation and
// alias naming.
#include "checker/annotations.h"
#include "checker/checker_patterns.h"
#include "checker/rules.h"
#include "common/text.h"

#include <fmt/format.h>

#include <map>

namespace qv {

namespace {

// Checks the calculated fields of the cube and the columns of its source blocks, and returns what
// breaks a rule as a list of issues. The rules share one signature, leave unused arguments unnamed
// and keep no findings between calls, so none depends on another having run. Rules on translations
// and formats walk both kinds of field through for_each_field and read the annotation from the raw
// line. Rules on hierarchies, aggregation and alias naming loop over the sources themselves and
// pick them by source_type. An issue's section is this constant for a calculated field and the
// source name for a column.
constexpr std::string_view kCubeSection = "--olap_cube";

// An empty text fails this test, as it has no first character to compare. The callers below handle
// an empty value first, so that it gets its own message instead of the one about backticks.
bool wrapped_in_backticks(std::string_view v) { return v.starts_with('`') && v.ends_with('`'); }

//! Calls `fn(alias, raw_line, line_no, section, translation)` for every calculated field, then for every
//! field of every source block, in script order.
template <class Fn>
void for_each_field(const std::optional<OlapCube>& cube, const std::vector<OlapSource>& sources, Fn&& fn) {
    // Without a cube the calculated fields are left out, but the sources are still walked.
    if (cube)
        for (const auto& f : cube->calc_fields)
            fn(f.alias, f.raw_line, f.line_no, std::string(kCubeSection), f.translation);
    // Columns of every source type are passed on, and the callback gets only the source's name, so
    // a rule that depends on source_type has to loop over the sources itself.
    for (const auto& src : sources)
        for (const auto& c : src.columns) fn(c.alias, c.raw_line, c.line_no, src.name, c.translation);
}

} // namespace

// Aliases share one namespace across the calculated fields and all sources. The comparison is
// exact, so two aliases that differ in letter case do not collide here.
std::vector<Issue> chk_alias_unique(const std::optional<OlapCube>& cube, const std::vector<OlapSource>& sources,
                                    const std::vector<UserRole>&, const std::vector<std::string>&,
                                    const AliasMap&) {
    std::vector<Issue> issues;
    // Maps an alias to the section that defined it first. It is filled by both loops, which is how
    // a column that repeats a calculated field's alias is found.
    std::map<std::string, std::string> seen;
    if (cube) {
        for (const auto& f : cube->calc_fields) {
            // emplace leaves an existing entry as it is and returns it, so `it->second` names the
            // first owner both on success and on a clash.
            const auto [it, inserted] = seen.emplace(f.alias, kCubeSection);
            if (!inserted)
                issues.push_back(make_issue(
                    Severity::ERROR, "CHK_ALIAS_UNIQUE",
                    fmt::format("Duplicate alias '{}' (already defined in '{}')", f.alias, it->second), f.line_no,
                    std::string(kCubeSection)));
        }
    }
    // Runs after the calculated fields, so in a clash between the two kinds the column is the one
    // reported, with '--olap_cube' as the first owner.
    for (const auto& src : sources) {
        for (const auto& c : src.columns) {
            // The first definition stays the reference: if sources A, B and C each define `qty`, B
            // and C get one issue each and both name A. A repeat within one source is reported
            // too, naming that same source.
            const auto [it, inserted] = seen.emplace(c.alias, src.name);
            if (!inserted)
                issues.push_back(make_issue(
                    Severity::ERROR, "CHK_ALIAS_UNIQUE",
                    fmt::format("Duplicate alias '{}' (already defined in source '{}')", c.alias, it->second),
                    c.line_no, src.name));
        }
    }
    return issues;
}

// Works on the translation already stored with the field and does not read the raw line.
std::vector<Issue> chk_translation_present(const std::optional<OlapCube>& cube,
                                           const std::vector<OlapSource>& sources, const std::vector<UserRole>&,
                                           const std::vector<std::string>&, const AliasMap&) {
    std::vector<Issue> issues;
    for_each_field(cube, sources,
                   [&](const std::string& alias, const std::string&, long long line_no, const std::string& sec,
                       const std::optional<std::string>& translation) {
                       // Tests only whether a value is there. A translation that is present but
                       // empty passes here; chk_translation_value judges the content.
                       if (!translation)
                           issues.push_back(make_issue(Severity::WARNING, "CHK_TRANSLATION_PRESENT",
                                                       fmt::format("Field '{}' has no --translation", alias),
                                                       line_no, sec));
                   });
    return issues;
}

// Judges the annotation as it is written in the raw line, because the backticks are part of what
// is checked. A field gets at most one issue: an error for an empty value, or a warning for
// missing backticks.
std::vector<Issue> chk_translation_value(const std::optional<OlapCube>& cube,
                                         const std::vector<OlapSource>& sources, const std::vector<UserRole>&,
                                         const std::vector<std::string>&, const AliasMap&) {
    std::vector<Issue> issues;
    for_each_field(cube, sources,
                   [&](const std::string& alias, const std::string& raw_line, long long line_no,
                       const std::string& sec, const std::optional<std::string>&) {
                       const AnnotationValue a = _extract_annotation(raw_line, "translation");
                       // A field without the annotation is no concern of this rule;
                       // chk_translation_present warns about it. The return must come before the
                       // value is read, since `value` is dereferenced without a further test.
                       if (!a.present) return;
                       const std::string& value = *a.value;
                       // For --translation="Sales" the value is not empty and does not start with
                       // a backtick, so the warning suggests --translation=`Sales`, with the
                       // double quotes taken off.
                       if (value.empty())
                           issues.push_back(make_issue(Severity::ERROR, "CHK_TRANSLATION_VALUE",
                                                       fmt::format("Field '{}': --translation value is empty", alias),
                                                       line_no, sec));
                       else if (!wrapped_in_backticks(value))
                           issues.push_back(make_issue(
                               Severity::WARNING, "CHK_TRANSLATION_VALUE",
                               fmt::format("Field '{}': --translation must be wrapped in backticks, e.g. "
                                           "--translation=`{}`",
                                           alias, strip_chars(value, "\"")),
                               line_no, sec));
                   });
    return issues;
}

// Applies three tests in a fixed order, empty, not in backticks, no digit placeholder, and stops
// at the first that fails, so a field gets at most one issue. The first two are errors and the
// last is a warning.
std::vector<Issue> chk_format_value(const std::optional<OlapCube>& cube, const std::vector<OlapSource>& sources,
                                    const std::vector<UserRole>&, const std::vector<std::string>&,
                                    const AliasMap&) {
    std::vector<Issue> issues;
    for_each_field(
        cube, sources,
        [&](const std::string& alias, const std::string& raw_line, long long line_no, const std::string& sec,
            const std::optional<std::string>&) {
            const AnnotationValue a = _extract_annotation(raw_line, "format");
            // A format is optional: a field without one yields nothing, and no other rule here
            // asks for it.
            if (!a.present) return;
            const std::string& value = *a.value;
            if (value.empty())
                issues.push_back(make_issue(Severity::ERROR, "CHK_FORMAT_VALUE",
                                            fmt::format("Field '{}': --format value is empty", alias), line_no, sec));
            else if (!wrapped_in_backticks(value))
                issues.push_back(make_issue(
                    Severity::ERROR, "CHK_FORMAT_VALUE",
                    fmt::format("Field '{}': --format must be wrapped in backticks, e.g. --format=`{}`", alias,
                                strip_chars(value, "\"")),
                    line_no, sec));
            else if (value.find_first_of("#0") == std::string::npos)
                issues.push_back(make_issue(
                    Severity::WARNING, "CHK_FORMAT_VALUE",
                    fmt::format("Field '{}': --format='{}' does not contain # or 0 characters", alias, value),
                    line_no, sec));
        });
    return issues;
}

// Reports each column of a measures source that carries a hierarchy, whatever its value is.
// Calculated fields are not looked at, so the cube argument stays unnamed.
std::vector<Issue> chk_hierarchy_in_measures(const std::optional<OlapCube>&, const std::vector<OlapSource>& sources,
                                             const std::vector<UserRole>&, const std::vector<std::string>&,
                                             const AliasMap&) {
    std::vector<Issue> issues;
    for (const auto& src : sources) {
        if (src.source_type != "measures") continue;
        // Tests presence only, so an empty hierarchy in a measures source is an error here as
        // well.
        for (const auto& c : src.columns)
            if (c.hierarchy)
                issues.push_back(make_issue(
                    Severity::ERROR, "CHK_HIERARCHY_IN_MEASURES",
                    fmt::format("Field '{}': --hierarchy cannot be used in a measures group", c.alias), c.line_no,
                    src.name));
    }
    return issues;
}

// Checks the written form of the hierarchy in dimensions sources only. In a measures source the
// annotation is already an error in itself, so its form is not judged a second time.
std::vector<Issue> chk_hierarchy_value(const std::optional<OlapCube>&, const std::vector<OlapSource>& sources,
                                       const std::vector<UserRole>&, const std::vector<std::string>&,
                                       const AliasMap&) {
    std::vector<Issue> issues;
    for (const auto& src : sources) {
        if (src.source_type != "dimensions") continue;
        for (const auto& c : src.columns) {
            // Two conditions must hold before the value is judged: the column has a hierarchy
            // stored, and the annotation is found in its raw line. The second also guards the
            // dereference of the value below.
            if (!c.hierarchy) continue;
            const AnnotationValue a = _extract_annotation(c.raw_line, "hierarchy");
            if (!a.present) continue;
            const std::string& value = *a.value;
            // An empty value is reported before the backtick test, which it would fail too, so the
            // message says what is really missing.
            if (value.empty())
                issues.push_back(make_issue(Severity::ERROR, "CHK_HIERARCHY_VALUE",
                                            fmt::format("Field '{}': --hierarchy value is empty", c.alias),
                                            c.line_no, src.name));
            else if (!wrapped_in_backticks(value))
                issues.push_back(make_issue(
                    Severity::ERROR, "CHK_HIERARCHY_VALUE",
                    fmt::format("Field '{}': --hierarchy must be wrapped in backticks, e.g. --hierarchy=`{}`",
                                c.alias, strip(value)),
                    c.line_no, src.name));
        }
    }
    return issues;
}

// A hierarchy may span several columns of one source but not several sources. Sources are compared
// by name, so two blocks with the same name count as one.
std::vector<Issue> chk_hierarchy_unique_src(const std::optional<OlapCube>&, const std::vector<OlapSource>& sources,
                                            const std::vector<UserRole>&, const std::vector<std::string>&,
                                            const AliasMap&) {
    std::vector<Issue> issues;
    // Maps a hierarchy name to the source that used it first. Later sources are compared with that
    // one and do not replace it.
    std::map<std::string, std::string> hierarchy_to_source;
    for (const auto& src : sources) {
        if (src.source_type != "dimensions") continue;
        for (const auto& c : src.columns) {
            // Without the test for empty text, blank hierarchies in two sources would count as one
            // shared name.
            if (!c.hierarchy || c.hierarchy->empty()) continue;
            // Backticks are taken off so that the name is compared and shown without its quoting:
            // `Geo` and Geo are the same key.
            const std::string name(strip_chars(*c.hierarchy, "`"));
            // With `Geo` on two columns of source A and one of source B, the second column of A
            // finds its own source in the map and passes, and the column of B is reported against
            // A. Each further column of B with that name is reported again.
            const auto [it, inserted] = hierarchy_to_source.emplace(name, src.name);
            if (!inserted && it->second != src.name)
                issues.push_back(make_issue(Severity::ERROR, "CHK_HIERARCHY_UNIQUE_SRC",
                                            fmt::format("Hierarchy '{}' is defined in multiple sources: '{}' and '{}'",
                                                        name, it->second, src.name),
                                            c.line_no, src.name));
        }
    }
    return issues;
}

// Looks at a measures source as a whole: one aggregating column is enough, and the columns beside
// it may be plain expressions.
std::vector<Issue> chk_aggregation(const std::optional<OlapCube>&, const std::vector<OlapSource>& sources,
                                   const std::vector<UserRole>&, const std::vector<std::string>&, const AliasMap&) {
    // Built on the first call and reused afterwards. The word boundary and the required bracket
    // keep longer names out: `sum (x)` matches, but `checksum(x)` and `sumMap(x)` do not. A
    // function missing from this list does not count as an aggregation.
    static const Regex agg = checker_regex(
        R"(\b(sum|count|avg|min|max|countIf|sumIf|avgIf|minIf|maxIf|uniq|uniqExact)\s*\()", true);
    std::vector<Issue> issues;
    for (const auto& src : sources) {
        // A source without columns is skipped, since there is no expression that could hold an
        // aggregation.
        if (src.source_type != "measures" || src.columns.empty()) continue;
        // Must be reset for each source, otherwise one good group would hide the next one that has
        // no aggregation.
        bool found = false;
        for (const auto& c : src.columns)
            if ((found = agg.contains(c.expression))) break;
        // The issue belongs to the group and not to one field, so it carries the line where the
        // source starts.
        if (!found)
            issues.push_back(make_issue(Severity::WARNING, "CHK_AGGREGATION",
                                        "Measures group contains no aggregation functions", src.start_line, src.name));
    }
    return issues;
}

// Applies the naming pattern to the columns of measures sources. It reports one warning per column
// and does not compare the prefix in the alias with the name of the source.
std::vector<Issue> chk_measure_alias_format(const std::optional<OlapCube>&, const std::vector<OlapSource>& sources,
                                            const std::vector<UserRole>&, const std::vector<std::string>&,
                                            const AliasMap&) {
    const Regex& re = checker_patterns().RE_MEASURE_ALIAS;
    std::vector<Issue> issues;
    for (const auto& src : sources) {
        if (src.source_type != "measures") continue;
        // The ASCII test comes first and decides alone: an alias with any other character is
        // reported whatever the pattern would say of it.
        for (const auto& c : src.columns)
            if (!is_ascii(c.alias) || !re.match(c.alias))
                issues.push_back(make_issue(
                    Severity::WARNING, "CHK_MEASURE_ALIAS_FORMAT",
                    fmt::format("Measure '{}': expected format <source>_<aggregate>_<field> (e.g. sales_sum_qty)",
                                c.alias),
                    c.line_no, src.name));
    }
    return issues;
}

// The counterpart of chk_measure_alias_format for dimensions sources, with its own pattern and the
// same ASCII condition. Sources of any other type pass through neither rule.
std::vector<Issue> chk_dimension_alias_format(const std::optional<OlapCube>&,
                                              const std::vector<OlapSource>& sources, const std::vector<UserRole>&,
                                              const std::vector<std::string>&, const AliasMap&) {
    const Regex& re = checker_patterns().RE_DIMENSION_ALIAS;
    std::vector<Issue> issues;
    for (const auto& src : sources) {
        if (src.source_type != "dimensions") continue;
        for (const auto& c : src.columns)
            if (!is_ascii(c.alias) || !re.match(c.alias))
                issues.push_back(make_issue(
                    Severity::WARNING, "CHK_DIMENSION_ALIAS_FORMAT",
                    fmt::format("Dimension '{}': expected format <source>_<field> (e.g. stores_name)", c.alias),
                    c.line_no, src.name));
    }
    return issues;
}

} // namespace qv
