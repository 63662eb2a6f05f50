/*
 * Formats issues and the rule listing for people, and runs the checker over a file. check_file()
 * validates the bytes as UTF-8, unifies the line ends and passes the text to check(); report()
 * counts and groups a list of issues and formats each through issue_text(). The functions share no
 * state of their own.
 */
#include "checker/report.h"

#include "checker/check_registry.h"
#include "checker/checker_model.h"
#include "checker/syntax_checker.h"
#include "common/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

namespace qv {

namespace {

//! `s` padded with blanks to `width` characters (code points); a longer text is kept whole.
std::string pad(std::string_view s, size_t width) {
    // Counting bytes would misalign Cyrillic text: "Вкл" has 3 characters in 6 bytes, so a width
    // of 5 adds 2 blanks.
    const size_t n = char_count(s);
    return std::string(s) + std::string(n < width ? width - n : 0, ' ');
}

// Takes a string, not a char, because "─" is several bytes long in UTF-8.
std::string repeat(std::string_view s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
}

//! Byte offset of the first malformed UTF-8 sequence of `s`, or npos.
size_t first_invalid_utf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        const unsigned char b = static_cast<unsigned char>(s[i]);
        size_t len = 0;
        char32_t min = 0;
        // The lead byte fixes the length and the smallest code point that needs it. Stray
        // continuation bytes and the leads C0, C1 and F5 to FF match no range.
        if (b < 0x80) len = 1;
        else if (b >= 0xC2 && b <= 0xDF) len = 2, min = 0x80;
        else if (b >= 0xE0 && b <= 0xEF) len = 3, min = 0x800;
        else if (b >= 0xF0 && b <= 0xF4) len = 4, min = 0x10000;
        else return i;
        if (i + len > s.size()) return i;
        // The shifted mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for lengths
        // 2, 3 and 4. For C3 A9 this gives 3, and the loop makes it (3 << 6) | 0x29 = 0xE9.
        char32_t cp = len == 1 ? b : b & (0x7F >> len);
        for (size_t k = 1; k < len; ++k) {
            const unsigned char c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xC0) != 0x80) return i;
            cp = (cp << 6) | (c & 0x3F);
        }
        // Refuses overlong forms (E0 80 80 decodes to 0, below 0x800), values past the Unicode
        // range (F4 90 80 80 is 0x110000) and surrogates.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return i;
        i += len;
    }
    return std::string_view::npos;
}

} // namespace

std::string issue_text(const Issue& issue) {
    std::string out = "  ";
    // Both tags are nine characters wide, so what follows lines up.
    out += issue.severity == Severity::ERROR ? "[ERROR]  " : "[WARNING]";
    out += ' ';
    if (issue.section && !issue.section->empty()) out += "[" + *issue.section + "]";
    if (issue.line && *issue.line != 0) out += fmt::format(" (line {})", *issue.line);
    out += ' ';
    out += issue.message;
    return out;
}

std::string report(const std::vector<Issue>& issues) {
    if (issues.empty()) return "OK — no issues found.";
    size_t errors = 0, warnings = 0;
    for (const auto& i : issues) {
        if (i.severity == Severity::ERROR) ++errors;
        else if (i.severity == Severity::WARNING) ++warnings;
    }
    std::vector<std::string> lines;
    lines.push_back(fmt::format("Issues found: {}  (errors: {}, warnings: {})", issues.size(), errors, warnings));
    lines.push_back(repeat("─", 64));
    // Groups by section in order of first occurrence; an absent and an empty section are two groups.
    std::vector<std::pair<std::optional<std::string>, std::vector<const Issue*>>> groups;
    for (const auto& i : issues) {
        auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == i.section; });
        if (it == groups.end()) {
            groups.emplace_back(i.section, std::vector<const Issue*>{});
            // emplace_back may move the groups to new storage, so the iterator is taken afresh.
            it = std::prev(groups.end());
        }
        it->second.push_back(&i);
    }
    for (const auto& [section, members] : groups) {
        if (section && !section->empty()) {
            // The empty entry becomes a blank line above the heading. Issues with an absent or
            // empty section get neither.
            lines.emplace_back();
            lines.push_back("  ▶ " + *section);
        }
        for (const Issue* i : members) lines.push_back(issue_text(*i));
    }
    return join(lines, "\n");
}

void list_checks(std::ostream& out) {
    out << "  " << pad("ID", 32) << " " << pad("Вкл", 5) << " Описание" << '\n';
    out << repeat("─", 100) << '\n';
    for (const CheckInfo& info : CHECKS().entries())
        out << "  " << pad(info.check_id, 32) << " " << pad(info.enabled_by_default ? "да" : "нет", 5) << " "
            << info.description << '\n';
}

void list_checks() { list_checks(std::cout); }

std::vector<Issue> check_file(const std::string& path, const std::set<std::string>& disabled) {
    // On Linux a directory can be opened like a file and fails only when read, so it is ruled out
    // first.
    if (std::filesystem::is_directory(path))
        throw std::runtime_error(fmt::format("cannot read {}: it is a directory", path));
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(fmt::format("cannot open {}: {}", path, std::strerror(errno)));
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad()) throw std::runtime_error(fmt::format("cannot read {}", path));
    const std::string bytes = buf.str();
    // Checked before the line ends change, so the reported offset is the one in the file.
    if (const size_t bad = first_invalid_utf8(bytes); bad != std::string::npos)
        throw std::runtime_error(fmt::format("{} is not valid UTF-8: malformed byte 0x{:02x} at offset {}", path,
                                             static_cast<unsigned char>(bytes[bad]), bad));
    std::string text;
    text.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size(); ++i) {
        // Both CR LF and a lone CR become one LF: "a\r\nb\rc" turns into "a\nb\nc", which keeps
        // the line count right.
        if (bytes[i] != '\r') {
            text += bytes[i];
            continue;
        }
        text += '\n';
        if (i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
    }
    return check(text, disabled);
}

} // namespace qv
