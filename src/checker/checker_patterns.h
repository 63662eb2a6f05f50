#pragma once
// The checker's shared compiled patterns and constant tables. Built once, read-only afterwards.
//
// Cube scripts count as white space exactly the characters qv::is_space accepts (the Unicode set),
// which PCRE2's \s does not match in full (U+001C..U+001F and U+0085 are missing). So every checker
// pattern is written with \s and \S and compiled through checker_regex(), which spells them as that set.
#include "common/regex.h"

#include <array>
#include <string>
#include <string_view>

namespace qv {

//! The white-space set as the inside of a character class.
inline constexpr std::string_view kSpaceClassBody =
    "\\t-\\r\\x{1C}-\\x{1F} \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}";

//! Compiles `pattern` with \s and \S (outside character classes) replaced by the checker's set.
Regex checker_regex(std::string_view pattern, bool caseless = false, bool dotall = false);

struct CheckerPatterns {
    Regex RE_SOURCE;            //!< ^--olap_source\s+(.+)$
    Regex RE_MEASURES;          //!< ^--olap_measures\s*$
    Regex RE_DIMENSIONS;        //!< ^--olap_dimensions\s*$
    Regex RE_USER_ROLE;         //!< ^--olap_user_role\s*$
    Regex RE_CUBE;              //!< ^--olap_cube\s*$
    Regex RE_CALC_FIELDS;       //!< ^--olap_calculated_fields\b
    Regex RE_JINJA;             //!< ^--olap_jinja\s*$
    Regex RE_SQL_CLAUSE;        //!< a line that starts an SQL clause (any case)
    Regex RE_AS_ALIAS;          //!< \bAS\s+(\w+)\s*(?:--|$), searched (any case)
    Regex RE_EXPRESSION;        //!< ^,?\s*(.+?)\s+AS\s+\w+ (any case)
    Regex RE_MEASURE_ALIAS;     //!< <source>_<aggregate>_<field>, Latin letters (any case)
    Regex RE_DIMENSION_ALIAS;   //!< <source>_<field>, Latin letters (any case)
    Regex RE_FROM;              //!< ^FROM\b (any case)
    Regex RE_TRAILING_COMMENT;  //!< \s*--.+$
    Regex RE_HIDE;              //!< --hide\b
    Regex RE_BARE_VALUE;        //!< \S+, an unquoted annotation value
};

const CheckerPatterns& checker_patterns();

//! The four values a --relationship annotation may name, in sorted order.
inline constexpr std::array<std::string_view, 4> VALID_RELATIONSHIPS = {"constantly", "many-to-many",
                                                                        "one-table", "part-source"};

//! Role directives whose value stands on the next line, with the key of the role field each fills.
struct NextLineDirective {
    std::string_view directive;
    std::string_view key;
};
inline constexpr std::array<NextLineDirective, 5> NEXT_LINE_DIRECTIVES = {{
    {"--olap_user_groups", "groups"},
    {"--olap_calculated_fields_visible", "calc_visible"},
    {"--olap_measures_visible", "measures_visible"},
    {"--olap_dimensions_visible", "dimensions_visible"},
    {"--olap_access_filters", "access_filters"},
}};

//! True when every character of `s` is ASCII. The alias naming patterns mean the Latin letters a-z only,
//! while caseless Unicode matching of [a-z] would also admit the Kelvin sign and the long s.
bool is_ascii(std::string_view s);

} // namespace qv
