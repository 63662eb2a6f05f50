// Block structure rules: the cube block, source blocks, field lines without alias, role groups.
#include "checker/rules.h"

#include "common/text.h"

#include <fmt/format.h>

#include <map>

namespace qv {

namespace {
constexpr std::string_view kCubeSection = "--olap_cube";
}

std::vector<Issue> chk_cube_present(const std::optional<OlapCube>& cube, const std::vector<OlapSource>&,
                                    const std::vector<UserRole>&, const std::vector<std::string>& cte_lines,
                                    const AliasMap&) {
    std::vector<Issue> issues;
    if (cube) return issues;
    for (const auto& raw : cte_lines) {
        const std::string_view s = strip(raw);
        if (s.starts_with("--olap_calculated_fields") || s == "--olap_jinja")
            issues.push_back(make_issue(Severity::ERROR, "CHK_CUBE_PRESENT",
                                        fmt::format("'{}' found but --olap_cube section is missing", s)));
    }
    return issues;
}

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

std::vector<Issue> chk_source_from(const std::optional<OlapCube>&, const std::vector<OlapSource>& sources,
                                   const std::vector<UserRole>&, const std::vector<std::string>&, const AliasMap&) {
    std::vector<Issue> issues;
    for (const auto& src : sources)
        if (src.source_type && !src.has_from)
            issues.push_back(
                make_issue(Severity::ERROR, "CHK_SOURCE_FROM", "Missing FROM", src.start_line, src.name));
    return issues;
}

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
