// Rules on role blocks: names in a role's visibility lists must be field aliases or source names, and its
// filter lines must read as the author meant them.
#include "checker/checker_patterns.h"
#include "checker/rules.h"
#include "common/text.h"

#include <fmt/format.h>

#include <set>

namespace qv {

// Looks up every name in a role's three visibility lists and gives one warning for each name that
// is neither a field alias nor a source name. Source names are compared exactly, letter case
// included. The lists carry no line numbers, so each issue points at the start of the role block.
std::vector<Issue> chk_role_alias_exists(const std::optional<OlapCube>&, const std::vector<OlapSource>& sources,
                                         const std::vector<UserRole>& roles, const std::vector<std::string>&,
                                         const AliasMap& all_aliases) {
    // Static, so the pattern is compiled once. The closing + makes a comma and the spaces around
    // it one separator: "price, qty" splits into "price" and "qty" with nothing between them.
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
            // The word "all" is a keyword only when it is the whole list; in "all, price" it is
            // looked up like any other name.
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

// Reads each filter line the way the store does: drop brackets and single quotes, find " in ",
// split the rest at commas. For example, "region in ('EU', 'US')" becomes "region in EU, US" and
// yields two values.
std::vector<Issue> chk_role_filters(const std::optional<OlapCube>&, const std::vector<OlapSource>&,
                                    const std::vector<UserRole>& roles, const std::vector<std::string>&,
                                    const AliasMap&) {
    static constexpr std::string_view kLabel = "--olap_access_filters";
    std::vector<Issue> issues;
    const auto warn = [&](long long line, std::string message) {
        issues.push_back(make_issue(Severity::WARNING, "CHK_ROLE_FILTERS", std::move(message), line));
    };
    for (const auto& role : roles) {
        for (const auto& [line_no, raw] : role.filter_lines) {
            const std::string shown(strip(raw));
            // The store removes every bracket and single quote, so a quoted value cannot hold a comma.
            bool quoted = false, comma_in_quotes = false;
            // This scan needs the raw text because the cleaned copy has lost its quotes. 'a,b'
            // sets the flag; 'a','b' does not, as the quote is closed when the comma comes.
            for (const char c : raw) {
                if (c == '\'')
                    quoted = !quoted;
                else if (c == ',' && quoted)
                    comma_in_quotes = true;
            }
            std::string cleaned_line;
            for (const char c : raw)
                if (c != '(' && c != ')' && c != '\'') cleaned_line += c;
            const std::string_view cleaned = strip(cleaned_line);
            // The match is case-sensitive and needs both spaces, so "region IN ('EU')" is
            // unreadable. So is "region in ()": with the brackets gone, strip also takes the space
            // after "in".
            const size_t in = cleaned.find(" in ");
            if (in == std::string_view::npos) {
                warn(line_no,
                     fmt::format("{}: cannot read \"{}\"; a filter line is: alias in ('value', ...), "
                                 "and the cube does not load for the role's users",
                                 kLabel, shown));
                continue;
            }
            // A piece of nothing but spaces counts as empty.
            size_t values = 0, empty = 0;
            for (const auto& value : split(strip(cleaned.substr(in + 4)), ","))
                ++(strip(value).empty() ? empty : values);
            if (values == 0)
                warn(line_no, fmt::format("{}: \"{}\" names no value; it admits no rows", kLabel, shown));
            else if (empty > 0)
                warn(line_no,
                     fmt::format("{}: \"{}\" holds an empty value, which is ignored", kLabel, shown));
            // Not part of the chain above: 'a,b' was counted there as two good values, so only
            // this test reveals the split.
            if (comma_in_quotes)
                warn(line_no,
                     fmt::format("{}: \"{}\" has a comma inside quotes, which splits the value in two",
                                 kLabel, shown));
        }
    }
    return issues;
}

} // namespace qv
