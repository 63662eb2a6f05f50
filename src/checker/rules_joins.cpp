// Rules on the joins of source blocks: relationship annotations and join types.
#include "checker/annotations.h"
#include "checker/checker_patterns.h"
#include "checker/rules.h"
#include "common/text.h"

#include <fmt/format.h>

#include <algorithm>

namespace qv {

namespace {

//! The text of a line before its first "--" (the whole line when it holds none).
std::string_view before_comment(std::string_view line) {
    const size_t at = line.find("--");
    return at == std::string_view::npos ? line : line.substr(0, at);
}

// Builds the list shown in the message for an unknown value, in the form ['a', 'b'], from the same
// table the check uses, so the two cannot drift apart.
std::string valid_relationships_text() {
    std::string out = "[";
    for (size_t i = 0; i < VALID_RELATIONSHIPS.size(); ++i) {
        if (i) out += ", ";
        out += fmt::format("'{}'", VALID_RELATIONSHIPS[i]);
    }
    return out + "]";
}

// Appends its findings to the caller's list. One annotation can yield two errors: for
// --relationship="abc" the missing backticks are reported first, and then abc is looked up without
// its quotes and reported again if it is not a valid value.
void check_relationship(std::vector<Issue>& issues, const std::string& raw_line, long long line_no,
                        const std::string& sec) {
    const AnnotationValue a = _extract_annotation(raw_line, "relationship");
    if (!a.present) return;
    const std::string& value = *a.value;
    const auto report = [&](std::string message) {
        issues.push_back(make_issue(Severity::ERROR, "CHK_RELATIONSHIP_VALUE", std::move(message), line_no, sec));
    };
    if (value.empty()) {
        report("--relationship value is empty");
        // Stops here so that an empty value is not also reported as unquoted and unknown.
        return;
    }
    std::string inner;
    if (value.starts_with('`') && value.ends_with('`')) {
        // A lone backtick both starts and ends with one, and size() - 2 would then wrap around to
        // a huge number; such a value becomes empty and fails the lookup.
        inner = value.size() >= 2 ? value.substr(1, value.size() - 2) : std::string();
    } else {
        report("--relationship must be wrapped in backticks: " + value);
        inner = std::string(strip_chars(value, "`'\""));
    }
    if (std::find(VALID_RELATIONSHIPS.begin(), VALID_RELATIONSHIPS.end(), inner) == VALID_RELATIONSHIPS.end())
        report(fmt::format("Unknown --relationship='{}'. Valid values: {}", inner, valid_relationships_text()));
}

//! Byte offset of the character `count` characters before byte `pos` of UTF-8 `s` (or 0).
size_t back_chars(std::string_view s, size_t pos, size_t count) {
    // Each round steps back over one character: continuation bytes have the form 10xxxxxx and are
    // passed until a lead byte is reached. In `aé`, which takes 3 bytes, one character back from 3
    // goes through 2 and stops at 1.
    while (pos > 0 && count > 0) {
        --pos;
        while (pos > 0 && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) --pos;
        --count;
    }
    return pos;
}

} // namespace

std::vector<Issue> chk_relationship_value(const std::optional<OlapCube>&, const std::vector<OlapSource>& sources,
                                          const std::vector<UserRole>&, const std::vector<std::string>&,
                                          const AliasMap&) {
    static const Regex join_line = checker_regex(R"((?:LEFT\s+)?(?:OUTER\s+)?JOIN\b)", true);
    std::vector<Issue> issues;
    for (const auto& src : sources) {
        for (size_t i = 0; i < src.sql_lines.size(); ++i) {
            const std::string& raw = src.sql_lines[i];
            // The part before `--` decides whether this is a join line, so the word JOIN in a
            // comment does not count. The whole line is passed on, because the annotation stands
            // behind that `--`.
            if (join_line.match(strip(before_comment(raw))))
                check_relationship(issues, raw, src.start_line + 1 + static_cast<long long>(i), src.name);
        }
        // Columns can carry the annotation too and are held to the same checks, with their own
        // line numbers.
        for (const auto& c : src.columns)
            if (c.relationship) check_relationship(issues, c.raw_line, c.line_no, src.name);
    }
    return issues;
}

// Reports every JOIN that is not directly preceded by LEFT or LEFT OUTER, including a bare JOIN.
std::vector<Issue> chk_join_type(const std::optional<OlapCube>&, const std::vector<OlapSource>& sources,
                                 const std::vector<UserRole>&, const std::vector<std::string>&, const AliasMap&) {
    static const Regex join_word = checker_regex(R"(\bJOIN\b)", true);
    static const Regex left_join = checker_regex(R"(\bLEFT(\s+OUTER)?\s*$)");
    // Both patterns are written in capitals and end in `$`, because they are tested on upper-case
    // text that stops just before JOIN; only the words next to it count.
    static const Regex join_kind = checker_regex(R"(\b(INNER|RIGHT|FULL|CROSS|OUTER)\s*$)");
    std::vector<Issue> issues;
    for (const auto& src : sources) {
        std::string scan;
        for (size_t i = 0; i < src.sql_lines.size(); ++i) {
            // The lines are joined with their comments cut off, so LEFT at the end of one line and
            // JOIN on the next are seen together. Each line keeps its place, which makes the count
            // of line feeds the line index.
            if (i) scan += '\n';
            scan += before_comment(src.sql_lines[i]);
        }
        // Line feeds are counted once, from one join to the next, so a block of many joins stays linear.
        size_t counted_to = 0;
        long long line_feeds = 0;
        for (const RegexMatch& m : join_word.find_all(scan)) {
            const size_t start = m.start();
            line_feeds += std::count(scan.begin() + static_cast<long>(counted_to),
                                     scan.begin() + static_cast<long>(start), '\n');
            counted_to = start;
            // Goes back up to 20 whole characters, so the window never begins in the middle of a
            // UTF-8 sequence.
            const size_t from = back_chars(scan, start, 20);
            // The window is matched as a text of its own, so \b holds at its start even mid-word.
            const std::string prefix(rstrip(to_upper(std::string_view(scan).substr(from, start - from))));
            // Must come before the test for other kinds: `LEFT OUTER` also ends in OUTER and would
            // be reported as an OUTER JOIN.
            if (left_join.search(prefix)) continue;
            const auto kind = join_kind.search(prefix);
            // The trailing space belongs to the label, so the message reads 'INNER JOIN' for a
            // known kind and 'JOIN' when no known kind stands before it.
            const std::string label = kind ? std::string(kind->group(1)) + " " : std::string();
            const long long line = src.start_line + 1 + line_feeds;
            issues.push_back(make_issue(Severity::ERROR, "CHK_JOIN_TYPE",
                                        fmt::format("Only LEFT JOIN is supported; replace '{}JOIN' with LEFT JOIN",
                                                    label),
                                        line, src.name));
        }
    }
    return issues;
}

} // namespace qv
