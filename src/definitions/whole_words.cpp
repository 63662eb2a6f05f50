#include "definitions/whole_words.h"

#include "common/regex.h"
#include "common/text.h"

#include <algorithm>
#include <bitset>
#include <memory>

namespace qv {
namespace {

// The word characters of the Basic Multilingual Plane, asked of the regular expression engine itself so
// that they are exactly what "\w" matches: every character above U+007F in one text, scanned for runs of \w.
std::unique_ptr<const std::bitset<0x10000>> bmp_word_chars() {
    auto table = std::make_unique<std::bitset<0x10000>>();
    std::string all;
    std::vector<char32_t> at; // the character that starts at each byte offset of `all`
    for (char32_t c = 0x80; c < 0x10000; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF) continue; // surrogates are no characters
        const size_t offset = all.size();
        append_utf8(all, c);
        at.resize(all.size(), 0);
        at[offset] = c;
    }
    static const Regex word_run(R"(\w+)");
    for (const auto& m : word_run.find_all(all))
        for (size_t i = m.start(); i < m.end(); ++i)
            if (at[i]) table->set(at[i]);
    return table;
}

struct Run {
    enum Kind { Word, Other, Invalid };
    size_t begin, end;
    Kind kind;
};

// One UTF-8 character at `i`: its code point and length, or length 0 for a byte that starts none.
std::pair<char32_t, size_t> decode(std::string_view s, size_t i) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b0 = byte(i);
    if (b0 < 0x80) return {b0, 1};
    size_t len = 0;
    char32_t c = 0, min = 0;
    if ((b0 & 0xE0) == 0xC0)
        len = 2, c = b0 & 0x1F, min = 0x80;
    else if ((b0 & 0xF0) == 0xE0)
        len = 3, c = b0 & 0x0F, min = 0x800;
    else if ((b0 & 0xF8) == 0xF0)
        len = 4, c = b0 & 0x07, min = 0x10000;
    else
        return {0, 0};
    if (i + len > s.size()) return {0, 0};
    for (size_t k = 1; k < len; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return {0, 0};
        c = (c << 6) | (byte(i + k) & 0x3F);
    }
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return {0, 0};
    return {c, len};
}

// The maximal runs of word characters and of other characters; bytes that are no UTF-8 form runs of their own
// that no key matches and that count as neither kind at the ends of a key.
std::vector<Run> runs(std::string_view s) {
    std::vector<Run> out;
    for (size_t i = 0; i < s.size();) {
        const auto [c, len] = decode(s, i);
        const Run::Kind kind = len == 0 ? Run::Invalid : is_word_char(c) ? Run::Word : Run::Other;
        const size_t step = len == 0 ? 1 : len;
        if (!out.empty() && out.back().kind == kind && kind != Run::Invalid)
            out.back().end = i + step;
        else
            out.push_back({i, i + step, kind});
        i += step;
    }
    return out;
}

} // namespace

bool is_word_char(char32_t c) {
    if (c < 0x80)
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    if (c < 0x10000) {
        static const std::unique_ptr<const std::bitset<0x10000>> table = bmp_word_chars();
        return table->test(c);
    }
    static const Regex word(R"(\A\w\z)");
    std::string one;
    append_utf8(one, c);
    return word.contains(one);
}

void WholeWordIndex::add(std::string_view key, size_t id) {
    if (key.empty()) {
        empty_ids_.push_back(id);
        return;
    }
    const std::vector<Run> key_runs = runs(key);
    if (std::any_of(key_runs.begin(), key_runs.end(), [](const Run& r) { return r.kind == Run::Invalid; }))
        return; // a key that is no UTF-8 text stands in no text
    uint32_t node = 0;
    for (const Run& r : key_runs) {
        const std::string_view run = key.substr(r.begin, r.end - r.begin);
        if (const auto it = nodes_[node].next.find(run); it != nodes_[node].next.end()) {
            node = it->second;
            continue;
        }
        const auto next = static_cast<uint32_t>(nodes_.size());
        nodes_.emplace_back();
        nodes_[node].next.emplace(std::string(run), next);
        node = next;
    }
    nodes_[node].ids.push_back(id);
}

std::vector<size_t> WholeWordIndex::find(std::string_view text) const {
    const std::vector<Run> text_runs = runs(text);
    const auto valid = [&](size_t k) { return text_runs[k].kind != Run::Invalid; };
    std::vector<size_t> found;
    // The empty key stands wherever a word begins or ends, so in every text that holds a word character.
    if (std::any_of(text_runs.begin(), text_runs.end(), [](const Run& r) { return r.kind == Run::Word; }))
        found = empty_ids_;
    const size_t n = text_runs.size();
    for (size_t a = 0; a < n; ++a) {
        // Runs next to each other differ in kind, so a key always begins and ends on a word boundary
        // between two of them; at a text end (or next to a byte that is no UTF-8) only a word run does.
        if (!valid(a) || (text_runs[a].kind != Run::Word && (a == 0 || !valid(a - 1)))) continue;
        uint32_t node = 0;
        for (size_t b = a; b < n && valid(b); ++b) {
            const Run& r = text_runs[b];
            const auto it = nodes_[node].next.find(text.substr(r.begin, r.end - r.begin));
            if (it == nodes_[node].next.end()) break;
            node = it->second;
            const Node& here = nodes_[node];
            if (!here.ids.empty() && (r.kind == Run::Word || (b + 1 < n && valid(b + 1))))
                found.insert(found.end(), here.ids.begin(), here.ids.end());
        }
    }
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    return found;
}

} // namespace qv
