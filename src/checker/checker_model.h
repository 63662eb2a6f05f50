#pragma once
// What the cube script checker reads a script into, and the shape every rule has. The parser fills these
// records afresh for each check; the rules only read them.
#include "common/issue.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace qv {

//! The two issue levels, as Issue::severity holds them.
struct Severity {
    static constexpr std::string_view ERROR = "ERROR";
    static constexpr std::string_view WARNING = "WARNING";
};

//! Builds an issue from three, four or five values; the rest stay absent.
Issue make_issue(std::string_view severity, std::string_view check_id, std::string message,
                 std::optional<long long> line = std::nullopt,
                 std::optional<std::string> section = std::nullopt);

//! One field line of a source block (a measure or a dimension).
struct ColumnDef {
    long long line_no = 0;
    std::string alias;       //!< the word after AS, as written
    std::string expression;  //!< the SQL before AS, without a trailing comment
    std::string raw_line;    //!< the line exactly as written
    std::optional<std::string> translation;  //!< annotation values: absent, "" or the value with its quotes
    std::optional<std::string> fmt;
    std::optional<std::string> hierarchy;
    std::optional<std::string> relationship;
    std::optional<std::string> folder;
    bool hide = false;
};

//! One calculated field of the cube block.
struct CalcField {
    long long line_no = 0;
    std::string alias;
    std::string expression;
    std::string raw_line;
    std::optional<std::string> translation;
    std::optional<std::string> fmt;
    std::optional<std::string> folder;
};

//! A line number with the raw line of a field line that has no AS alias.
using NumberedLine = std::pair<long long, std::string>;

struct OlapCube {
    long long start_line = 0;
    std::vector<CalcField> calc_fields;
    std::vector<NumberedLine> no_alias_lines;
    std::vector<std::string> jinja_lines;
    std::optional<long long> jinja_start_line;
};

struct OlapSource {
    std::string name;
    long long start_line = 0;
    std::optional<std::string> source_type;  //!< "measures" or "dimensions"
    std::vector<ColumnDef> columns;
    std::vector<NumberedLine> no_alias_lines;
    std::vector<std::string> sql_lines;  //!< entry i is script line start_line + 1 + i
    std::vector<std::string> jinja_lines;
    std::optional<long long> jinja_start_line;
    bool has_select = false;
    bool has_from = false;
};

struct UserRole {
    long long start_line = 0;
    std::vector<std::string> groups;
    std::string calculated_visible;
    std::string measures_visible;
    std::string dimensions_visible;
    std::vector<std::string> access_filters;
    //! The lines the definition store reads this role's row filters from, with their script line numbers:
    //! after the first "--olap_access_filters" (the rest of its own line included) up to a second one,
    //! lines of one character or less left out.
    std::vector<NumberedLine> filter_lines;
};

//! The four results of parse(): the cube block (absent when the script has none), the source blocks and
//! role blocks in script order, and the free SQL lines.
struct ParseResult {
    std::optional<OlapCube> cube;
    std::vector<OlapSource> sources;
    std::vector<UserRole> roles;
    std::vector<std::string> cte_lines;
};

//! Field alias -> the section that defines it first ("--olap_cube" or a source name), in insertion order.
class AliasMap {
public:
    //! Adds `alias` unless it is already a key; a later definition changes nothing.
    void add(const std::string& alias, const std::string& section);
    bool contains(const std::string& alias) const;
    const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }

private:
    std::vector<std::pair<std::string, std::string>> items_;
    std::unordered_set<std::string> keys_;
};

//! A rule: reads one parse of a script and the alias map, returns its issues in the order found.
using RuleFn = std::function<std::vector<Issue>(const std::optional<OlapCube>& cube,
                                                const std::vector<OlapSource>& sources,
                                                const std::vector<UserRole>& roles,
                                                const std::vector<std::string>& cte_lines,
                                                const AliasMap& all_aliases)>;

} // namespace qv
