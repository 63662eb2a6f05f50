/*
 * Guards identifiers with a whitelist, normalises script keywords, and forwards role reading and
 * script checking to free functions.
 */
#include "definitions/db_methods.h"

#include "checker/syntax_checker.h"
#include "common/regex.h"
#include "common/text.h"
#include "common/utils.h"
#include "definitions/roles.h"

#include <stdexcept>

namespace qv {

std::string DB_METHODS::safe_identifier(std::string_view name) {
    // Spaces, quotes and an empty name fail, since the pattern needs one or more listed
    // characters.
    static const Regex allowed(R"([A-Za-z0-9_$.]+)");
    // full_match anchors at the very end: a name with a trailing line feed is refused too.
    if (!allowed.full_match(name)) throw std::invalid_argument("Invalid identifier: " + py_repr(name));
    return std::string(name);
}

Value DB_METHODS::get_user_access(std::string_view view_query_access, const std::string& user_name,
                                  const Value& user_groups) const {
    // The qualifier selects the free function; without it the call would find this member and
    // recurse.
    return qv::get_user_access(view_query_access, user_name, user_groups);
}

std::string DB_METHODS::view_query_format(std::string_view view_query) {
    // Pairs mapping a marker to itself still matter: --OLAP_CUBE becomes --olap_cube, which
    // get_cube_definition finds case-sensitively.
    static const std::vector<std::pair<std::string, std::string>> kReplacements = {
        {"left join", "LEFT JOIN"},
        {"where ", "WHERE "},
        {"--olap_cube", "--olap_cube"},
        {"--olap_jinja", "--olap_jinja"},
    };
    return replace_ignore_case_cycle(view_query, kReplacements);
}

std::vector<Issue> DB_METHODS::syntax_check(const std::string& text, const std::set<std::string>& disabled) {
    return check(text, disabled);
}

} // namespace qv
