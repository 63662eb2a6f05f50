/*
 * Writes dump files, hashes text into key strings, replaces text without regard to case and
 * renders a template's effect as a unified diff. The diff is a chain: both texts are split into
 * lines, opcodes finds runs of equal and changed lines, grouped cuts them into hunks with context,
 * and format_jinja_diff prints these with line ranges from unified_range. The functions share no
 * state.
 */
#include "common/utils.h"

#include "common/clock.h"
#include "common/crypto.h"
#include "common/regex.h"
#include "common/text.h"

#include <dtl/dtl.hpp>
#include <fmt/format.h>
#include <pugixml.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qv {

namespace {

// A user name becomes part of a file name: path separators, characters that file systems refuse and
// control characters are replaced, so no name can point outside `log/`.
std::string file_name_safe(std::string_view name) {
    std::string out;
    for (const char c : name) {
        const auto u = static_cast<unsigned char>(c);
        const bool bad = u < 0x20 || u == 0x7F || c == '/' || c == '\\' || c == ':' || c == '*' || c == '?' ||
                         c == '"' || c == '<' || c == '>' || c == '|';
        out += bad ? '_' : c;
    }
    if (out == "." || out == "..") out.assign(out.size(), '_');
    return out;
}

std::string pretty_xml(std::string_view data) {
    if (!utf8_valid(data)) throw std::runtime_error("dump data is not UTF-8");
    pugi::xml_document doc;
    // parse_declaration keeps an XML declaration found in the data, and format_no_declaration
    // below stops the writer from adding one where the data has none.
    const auto res = doc.load_buffer(data.data(), data.size(), pugi::parse_default | pugi::parse_declaration,
                                     pugi::encoding_utf8);
    if (!res) throw std::runtime_error(fmt::format("dump data is not well-formed XML: {}", res.description()));
    std::ostringstream os;
    doc.save(os, "\t", pugi::format_indent | pugi::format_no_declaration, pugi::encoding_utf8);
    return os.str();
}

// The ranges are half-open: lines i1 up to i2 of the first list against j1 up to j2 of the second.
struct Opcode {
    char tag;  // 'e' equal, 'd' delete, 'i' insert, 'r' replace
    size_t i1, i2, j1, j2;
};

// Edit script of two line lists as difflib-style opcodes.
std::vector<Opcode> opcodes(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    std::vector<Opcode> out;
    if (a == b) {
        if (!a.empty()) out.push_back({'e', 0, a.size(), 0, b.size()});
        return out;
    }
    dtl::Diff<std::string, std::vector<std::string>> d(a, b);
    d.onHuge();
    d.compose();
    size_t i = 0, j = 0;
    const auto& seq = d.getSes().getSequence();
    for (size_t k = 0; k < seq.size();) {
        if (seq[k].second.type == dtl::SES_COMMON) {
            const size_t i0 = i, j0 = j;
            while (k < seq.size() && seq[k].second.type == dtl::SES_COMMON) ++i, ++j, ++k;
            out.push_back({'e', i0, i, j0, j});
        } else {
            // Deletes and inserts between two common runs become one opcode, in whatever order
            // they come: one delete and two inserts from i = j = 4 give r with 4..5 and 4..6.
            const size_t i0 = i, j0 = j;
            while (k < seq.size() && seq[k].second.type != dtl::SES_COMMON) {
                if (seq[k].second.type == dtl::SES_DELETE) ++i;
                else ++j;
                ++k;
            }
            out.push_back({i > i0 && j > j0 ? 'r' : (i > i0 ? 'd' : 'i'), i0, i, j0, j});
        }
    }
    return out;
}

// Hunks with `n` lines of context, as difflib groups them.
std::vector<std::vector<Opcode>> grouped(std::vector<Opcode> codes, size_t n) {
    std::vector<std::vector<Opcode>> groups;
    // front() and back() need an entry. This lone equal one is dropped again at the end, so no
    // changes give no hunks.
    if (codes.empty()) codes.push_back({'e', 0, 1, 0, 1});
    if (codes.front().tag == 'e') {
        auto& c = codes.front();
        // Keeps the last n lines before the first change: with n = 3, an equal run 0..10 becomes
        // 7..10. Testing against n first keeps the unsigned subtraction from wrapping.
        c.i1 = std::max(c.i1, c.i2 > n ? c.i2 - n : 0);
        c.j1 = std::max(c.j1, c.j2 > n ? c.j2 - n : 0);
    }
    if (codes.back().tag == 'e') {
        auto& c = codes.back();
        c.i2 = std::min(c.i2, c.i1 + n);
        c.j2 = std::min(c.j2, c.j1 + n);
    }
    std::vector<Opcode> group;
    for (auto c : codes) {
        // A long equal run closes one hunk and opens the next: with n = 3, 10..20 leaves 10..13
        // here and 17..20 there. At 2 * n lines or fewer it stays whole and joins both changes.
        if (c.tag == 'e' && c.i2 - c.i1 > 2 * n) {
            group.push_back({'e', c.i1, std::min(c.i2, c.i1 + n), c.j1, std::min(c.j2, c.j1 + n)});
            groups.push_back(std::move(group));
            group.clear();
            c.i1 = std::max(c.i1, c.i2 - n);
            c.j1 = std::max(c.j1, c.j2 - n);
        }
        group.push_back(c);
    }
    if (!group.empty() && !(group.size() == 1 && group.front().tag == 'e')) groups.push_back(std::move(group));
    return groups;
}

std::string unified_range(size_t start, size_t stop) {
    // Lines count from 1, so 4..7 prints as 5,3. An empty range names the line before it: 0..0
    // prints as 0,0.
    size_t beginning = start + 1;
    const size_t length = stop - start;
    if (length == 1) return std::to_string(beginning);
    if (length == 0) --beginning;
    return fmt::format("{},{}", beginning, length);
}

} // namespace

std::optional<std::string> write_log(const std::string& type_log, std::string_view data, bool need_write_log,
                                     const std::string& type_data, const std::string& user_name) {
    std::string stamp = format_local_now("%Y-%m-%d_%H-%M-%S.%f");
    stamp.resize(stamp.size() - 3);  // microseconds cut to milliseconds
    const std::string path = "log/" + stamp + "_" + file_name_safe(type_log) + "_" + file_name_safe(user_name) + ".txt";
    std::string text;
    // error_sql is written as it came, whatever the flag and type_data say. XML is formatted
    // before the file is opened, so data that fails to parse throws and leaves no file behind.
    if (type_log != "error_sql") {
        if (!need_write_log) return std::nullopt;
        if (type_data.empty()) text = pretty_xml(data);
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write dump file " + path);
    if (text.empty()) out.write(data.data(), static_cast<std::streamsize>(data.size()));
    else out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out) throw std::runtime_error("cannot write dump file " + path);
    return path;
}

std::string string_to_hash_sha1(std::string_view input_string) {
    return base64_urlsafe_encode(sha1(input_string));
}

std::string replace_ignore_case(std::string_view text, std::string_view old_string, std::string_view new_string) {
    // The literal option makes characters such as . and * in old_string stand for themselves
    // instead of acting as a pattern.
    const Regex re(old_string, {.caseless = true, .literal = true});
    return re.replace(text, [&](const RegexMatch&) { return std::string(new_string); });
}

std::string replace_ignore_case_cycle(std::string_view text,
                                      const std::vector<std::pair<std::string, std::string>>& strings) {
    std::string out(text);
    // Pairs build on one another: a to b followed by b to c turns a into c.
    for (const auto& [from, to] : strings) out = replace_ignore_case(out, from, to);
    return out;
}

std::optional<std::string> format_jinja_diff(std::string_view scope, std::string_view template_src,
                                             std::string_view before, std::string_view after) {
    if (before == after) return std::nullopt;
    // Texts that differ just in their line breaks split into equal lists; the diff part is then
    // empty, but the banner and the template are still returned.
    const auto a = splitlines(before);
    const auto b = splitlines(after);
    std::vector<std::string> lines;
    const auto groups = grouped(opcodes(a, b), 3);
    if (!groups.empty()) {
        lines.emplace_back("--- before");
        lines.emplace_back("+++ after");
    }
    for (const auto& g : groups) {
        lines.push_back(fmt::format("@@ -{} +{} @@", unified_range(g.front().i1, g.back().i2),
                                    unified_range(g.front().j1, g.back().j2)));
        for (const auto& c : g) {
            if (c.tag == 'e') {
                for (size_t k = c.i1; k < c.i2; ++k) lines.push_back(" " + a[k]);
                continue;
            }
            // A delete has an empty range in b and an insert an empty one in a, so these two loops
            // serve d, i and r alike, old lines first.
            for (size_t k = c.i1; k < c.i2; ++k) lines.push_back("-" + a[k]);
            for (size_t k = c.j1; k < c.j2; ++k) lines.push_back("+" + b[k]);
        }
    }
    return fmt::format("===== JINJA [{}] =====\n--- template ---\n{}\n--- diff ---\n{}", scope, strip(template_src),
                       join(lines, "\n"));
}

} // namespace qv
