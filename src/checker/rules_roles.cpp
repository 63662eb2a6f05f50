// The role alias rule: names in a role's visibility lists must be field aliases or source names.
#include "checker/checker_patterns.h"
#include "checker/rules.h"
#include "common/text.h"

#include <fmt/format.h>

#include <set>

namespace qv {

std::vector<Issue> chk_role_alias_exists(const std::optional<OlapCube>&, const std::vector<OlapSource>& sources,
                                         const std::vector<UserRole>& roles, const std::vector<std::string>&,
                                         const AliasMap& all_aliases) {
    static const Regex separators = checker_regex(std::string("[") + std::string(kSpaceClassBody) + ",]+");
    std::vector<Issue> issues;
    std::set<std::string> source_names;
    for (const auto& src : sources) source_names.insert(src.name);
    for (const auto& role : roles) {
        const std::pair<const std::string*, std::string_view> lists[] = {
            {&role.measures_visible, "--olap_measures_visible"},
            {&role.dimensions_visible, "--olap_dimensions_visible"},
            {&role.calculated_visible, "--olap_calculated_fields_visible"},
        };
        for (const auto& [text, label] : lists) {
            if (text->empty() || to_lower(strip(*text)) == "all") continue;
            for (const std::string& piece : separators.split(strip(*text))) {
                if (piece.empty() || all_aliases.contains(piece) || source_names.count(piece)) continue;
                issues.push_back(make_issue(Severity::WARNING, "CHK_ROLE_ALIAS_EXISTS",
                                            fmt::format("{}: unknown alias '{}'", label, piece), role.start_line));
            }
        }
    }
    return issues;
}

} // namespace qv
