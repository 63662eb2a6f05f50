/*
 * Compiles the checker's regular expressions and hands out one shared set of them. checker_regex()
 * rewrites the white-space escapes of a pattern before compiling it, and checker_patterns() fills
 * the table with such patterns on its first call. The initialisers are matched to the struct's
 * fields by position, so the two lists must change together.
 */
#include "checker/checker_patterns.h"

namespace qv {

Regex checker_regex(std::string_view pattern, bool caseless, bool dotall) {
    std::string out;
    out.reserve(pattern.size() + 64);
    bool in_class = false;
    for (size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        if (c == '\\' && i + 1 < pattern.size()) {
            const char n = pattern[i + 1];
            // Inside a class the replacement would put one bracket pair within another, so there
            // \s stays as written. Escapes are copied as pairs, which keeps an escaped bracket
            // from switching in_class.
            if (!in_class && (n == 's' || n == 'S')) {
                out += n == 's' ? "[" : "[^";
                out += kSpaceClassBody;
                out += ']';
            } else {
                out += c;
                out += n;
            }
            ++i;
            continue;
        }
        if (c == '[' && !in_class) in_class = true;
        else if (c == ']' && in_class) in_class = false;
        out += c;
    }
    RegexFlags flags;
    flags.caseless = caseless;
    flags.dotall = dotall;
    return Regex(out, flags);
}

const CheckerPatterns& checker_patterns() {
    // A local static is initialised once even when several threads make the first call together.
    static const CheckerPatterns patterns{
        checker_regex(R"(^--olap_source\s+(.+)$)"),
        checker_regex(R"(^--olap_measures\s*$)"),
        checker_regex(R"(^--olap_dimensions\s*$)"),
        checker_regex(R"(^--olap_user_role\s*$)"),
        checker_regex(R"(^--olap_cube\s*$)"),
        checker_regex(R"(^--olap_calculated_fields\b)"),
        checker_regex(R"(^--olap_jinja\s*$)"),
        checker_regex(R"(^,?\s*(FROM|LEFT|RIGHT|INNER|JOIN|WHERE|GROUP|HAVING|ORDER)\b)", true),
        checker_regex(R"(\bAS\s+(\w+)\s*(?:--|$))", true),
        checker_regex(R"(^,?\s*(.+?)\s+AS\s+\w+)", true),
        checker_regex(R"(^[a-z][a-z0-9_]*_(sum|avg|count|min|max|countif|sumif|avgif|minif|maxif|uniq|uniqexact)_[a-z][a-z0-9_]*$)",
                      true),
        checker_regex(R"(^[a-z][a-z0-9_]*_[a-z][a-z0-9_]*$)", true),
        checker_regex(R"(^FROM\b)", true),
        checker_regex(R"(\s*--.+$)"),
        checker_regex(R"(--hide\b)"),
        checker_regex(R"(\S+)"),
    };
    return patterns;
}

bool is_ascii(std::string_view s) {
    // Read as unsigned, since a signed char could never reach 0x80.
    for (const unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

} // namespace qv
