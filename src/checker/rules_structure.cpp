// Block structure rules: the cube block, source blocks, field lines without alias, role groups.
#include "checker/rules.h"

#include "common/text.h"

#include <fmt/format.h>

#include <map>

namespace qv {

namespace {
// Section name for issues about the cube block, where the source rules pass the source's name.
constexpr std::string_view kCubeSection = "--olap_cube";
}

// With no parsed cube to inspect, this scans the raw lines for directives that belong to one and
// reports each line found. A script with neither a cube nor such directives passes.
std::vector<Issue> chk_cube_present(const std::optional<OlapCube>& cube, const std::vector<OlapSource>&,
                                    const std::vector<UserRole>&, const std::vector<std::string>& cte_lines,
                                    const AliasMap&) {
    std::vector<Issue> issues;
    if (cube) return issues;
    for (const auto& raw : cte_lines) {
        const std::string_view s = strip(raw);
        // The calculated fields directive may have text after it on the line, while --olap_jinja
        // must be the whole stripped line. Both comparisons heed letter case.
        if (s.starts_with("--olap_calculated_fields") || s == "--olap_jinja")
            issues.push_back(make_issue(Severity::ERROR, "CHK_CUBE_PRESENT",
                                        fmt::format("'{}' found but --olap_cube section is missing", s)));
    }
    return issues;
}

// Reports every repeat of a source name against its first definition. Names that differ only in
// letter case count as different.
std::vector<Issue> chk_source_name_unique(const std::optional<OlapCube>&, const std::vector<OlapSource>& sources,
                                          const std::vector<UserRole>&, const std::vector<std::string>&,
                                          const AliasMap&) {
    std::vector<Issue> issues;
    std::map<std::string, long long> seen;
    for (const auto& src : sources) {
        const auto [it, inserted] = seen.emplace(src.name, src.start_line);
        if (!inserted)
            issues.push_back(make_issue(
                Severity::ERROR, "CHK_SOURCE_NAME_UNIQUE",
                fmt::format("Duplicate --olap_source name '{}' (first defined at line {})", src.name, it->second),
                src.start_line));
    }
    return issues;
}

// The SELECT, FROM and field rules below skip a source without a type, so such a block gets this
// one error from them all instead of four.
std::vector<Issue> chk_source_type(const std::optional<OlapCube>&, const std::vector<OlapSource>& sources,
                                   const std::vector<UserRole>&, const std::vector<std::string>&, const AliasMap&) {
    std::vector<Issue> issues;
    for (const auto& src : sources)
        if (!src.source_type)
            issues.push_back(make_issue(Severity::ERROR, "CHK_SOURCE_TYPE",
                                        "Section has neither --olap_measures nor --olap_dimensions", src.start_line,
                                        src.name));
    return issues;
}

// Relies on has_select as set on the parsed source and does not search the SQL again. A block
// without a type is left to chk_source_type.
std::vector<Issue> chk_source_select(const std::optional<OlapCube>&, const std::vector<OlapSource>& sources,
                                     const std::vector<UserRole>&, const std::vector<std::string>&,
                                     const AliasMap&) {
    std::vector<Issue> issues;
    for (const auto& src : sources)
        if (src.source_type && !src.has_select)
            issues.push_back(make_issue(Severity::ERROR, "CHK_SOURCE_SELECT", "Missing SELECT", src.start_line,
                                        src.name));
    return issues;
}

// Works like chk_source_select, but on has_from; a typed block lacking both clauses gets an error
// from each rule.
std::vector<Issue> chk_source_from(const std::optional<OlapCube>&, const std::vector<OlapSource>& sources,
                                   const std::vector<UserRole>&, const std::vector<std::string>&, const AliasMap&) {
    std::vector<Issue> issues;
    for (const auto& src : sources)
        if (src.source_type && !src.has_from)
            issues.push_back(
                make_issue(Severity::ERROR, "CHK_SOURCE_FROM", "Missing FROM", src.start_line, src.name));
    return issues;
}

// Lines without an alias count as fields here, because chk_alias_present already reports each of
// them. A block whose only field line lacks its alias therefore gets that error and not this one.
std::vector<Issue> chk_source_fields(const std::optional<OlapCube>&, const std::vector<OlapSource>& sources,
                                     const std::vector<UserRole>&, const std::vector<std::string>&,
                                     const AliasMap&) {
    std::vector<Issue> issues;
    for (const auto& src : sources)
        if (src.source_type && src.columns.empty() && src.no_alias_lines.empty())
            issues.push_back(make_issue(Severity::ERROR, "CHK_SOURCE_FIELDS", "No fields defined", src.start_line,
                                        src.name));
    return issues;
}

// Makes two kinds of check: the place of the cube block against the other blocks, by start lines,
// and the order of directives inside each source, by index into its sql_lines. The first relies on
// sources and roles being listed in script order, since only the front of each is looked at.
std::vector<Issue> chk_block_order(const std::optional<OlapCube>& cube, const std::vector<OlapSource>& sources,
                                   const std::vector<UserRole>& roles, const std::vector<std::string>&,
                                   const AliasMap&) {
    std::vector<Issue> issues;
    // The definition store takes the cube block only from the text before the first source block; one that
    // stands later is read as part of the block above it (its template becomes that source's template, its
    // calculated fields vanish) or, after a role block, not at all.
    std::optional<long long> first_block;
    if (!sources.empty()) first_block = sources.front().start_line;
    if (!roles.empty() && (!first_block || roles.front().start_line < *first_block))
        first_block = roles.front().start_line;
    if (cube && first_block && *first_block < cube->start_line)
        issues.push_back(make_issue(
            Severity::ERROR, "CHK_BLOCK_ORDER",
            fmt::format("--olap_cube stands after the block at line {}; the cube is read only from the text "
                        "before the first --olap_source, so its calculated fields and template would be "
                        "misread: move the --olap_cube block (with its --olap_jinja) above the first "
                        "--olap_source",
                        *first_block),
            cube->start_line, std::string(kCubeSection)));
    for (const auto& src : sources) {
        // Where the store finds the pieces of a block, in any letter case: the first fields directive, the
        // last "FROM " (the main FROM) and the drill-through directives.
        std::optional<size_t> fields_at, from_at;
        std::vector<size_t> drillthrough_at;
        for (size_t i = 0; i < src.sql_lines.size(); ++i) {
            const std::string& raw = src.sql_lines[i];
            const std::string_view line = strip(raw);
            // Only the first hit is kept, and the directive may stand anywhere in the line.
            if (!fields_at && (find_ci(raw, "--olap_measures") != std::string_view::npos ||
                               find_ci(raw, "--olap_dimensions") != std::string_view::npos))
                fields_at = i;
            // Each hit overwrites the one before, so with a subquery's FROM at index 3 and the
            // main one at 7, from_at ends as 7. The search uses the raw line because strip would
            // remove the space after a FROM that ends its line, and the match would fail.
            if (find_ci(raw, "FROM ") != std::string_view::npos) from_at = i;
            // 19 is the length of "--olap_drillthrough", so a list may follow on the same line.
            // Positions are only collected here, because from_at is not final until the loop ends.
            if (line.size() >= 19 && equals_ci(line.substr(0, 19), "--olap_drillthrough")) drillthrough_at.push_back(i);
            // The whole stripped line must match, so longer directives that begin the same way are
            // not reported.
            if (equals_ci(line, "--olap_cube"))
                issues.push_back(make_issue(
                    Severity::ERROR, "CHK_BLOCK_ORDER",
                    fmt::format("{} inside a source block is not read as the cube block: write --olap_cube above "
                                "the first --olap_source",
                                line),
                    src.start_line + 1 + static_cast<long long>(i), src.name));
        }
        // A drill-through line between the fields directive and the main FROM is read twice: as field lines
        // (phantom fields, named after the pieces of its list) and as a list that runs on past FROM.
        for (const size_t d : drillthrough_at)
            if (fields_at && *fields_at < d && (!from_at || d < *from_at))
                issues.push_back(make_issue(
                    Severity::ERROR, "CHK_BLOCK_ORDER",
                    "--olap_drillthrough stands among the field lines, where its list is read as fields and runs "
                    "on past FROM: write the --olap_drillthrough line above --olap_measures (or "
                    "--olap_dimensions)",
                    src.start_line + 1 + static_cast<long long>(d), src.name));
    }
    return issues;
}

// Does not ask for a source type, so field lines in an untyped block are reported too. Each entry
// carries its own line number, which lets the issue point at the field and not at the block.
std::vector<Issue> chk_alias_present(const std::optional<OlapCube>&, const std::vector<OlapSource>& sources,
                                     const std::vector<UserRole>&, const std::vector<std::string>&,
                                     const AliasMap&) {
    std::vector<Issue> issues;
    for (const auto& src : sources)
        for (const auto& [line_no, raw] : src.no_alias_lines)
            issues.push_back(make_issue(Severity::ERROR, "CHK_ALIAS_PRESENT",
                                        fmt::format("Field without AS alias: {}", strip(raw)), line_no, src.name));
    return issues;
}

// The counterpart of chk_alias_present for the cube's calculated fields. The early return keeps an
// empty optional from being dereferenced; chk_cube_present deals with a missing cube.
std::vector<Issue> chk_calc_alias_present(const std::optional<OlapCube>& cube, const std::vector<OlapSource>&,
                                          const std::vector<UserRole>&, const std::vector<std::string>&,
                                          const AliasMap&) {
    std::vector<Issue> issues;
    if (!cube) return issues;
    for (const auto& [line_no, raw] : cube->no_alias_lines)
        issues.push_back(make_issue(Severity::ERROR, "CHK_CALC_ALIAS_PRESENT",
                                    fmt::format("Calculated field without AS alias: {}", strip(raw)), line_no,
                                    std::string(kCubeSection)));
    return issues;
}

// A role without groups is a warning, not an error as in the source rules. Only an empty list is
// reported; the group names themselves are not examined.
std::vector<Issue> chk_role_groups(const std::optional<OlapCube>&, const std::vector<OlapSource>&,
                                   const std::vector<UserRole>& roles, const std::vector<std::string>&,
                                   const AliasMap&) {
    std::vector<Issue> issues;
    for (const auto& role : roles)
        if (role.groups.empty())
            issues.push_back(make_issue(Severity::WARNING, "CHK_ROLE_GROUPS",
                                        "--olap_user_role has no --olap_user_groups", role.start_line));
    return issues;
}

} // namespace qv
