/*
 * Searches and cuts text without copying it: the pieces are views into the caller's text, which
 * must outlive them, while a table alias comes back as a string of its own.
 */
#include "definitions/script_text.h"

#include "common/text.h"

namespace qv::script_text {

size_t find_ci(std::string_view s, std::string_view needle, size_t from) { return qv::find_ci(s, needle, from); }

size_t rfind_ci(std::string_view s, std::string_view needle) {
    size_t last = npos;
    for (size_t at = qv::find_ci(s, needle, 0); at != npos;) {
        last = at;
        // Step one whole character on, so that overlapping occurrences are seen as well.
        size_t next = at + 1;
        while (next < s.size() && (static_cast<unsigned char>(s[next]) & 0xC0) == 0x80) ++next;
        at = next > s.size() ? npos : qv::find_ci(s, needle, next);
    }
    return last;
}

std::vector<std::string_view> split_at(std::string_view s, std::string_view sep) {
    std::vector<std::string_view> out;
    size_t start = 0;
    for (size_t at = s.find(sep); at != npos; at = s.find(sep, start)) {
        out.push_back(s.substr(start, at - start));
        start = at + sep.size();
    }
    // The rest after the last separator is filed even when empty, so the result has at least one
    // piece, and exactly one when `sep` is absent.
    out.push_back(s.substr(start));
    return out;
}

std::string table_alias(std::string_view table_text) {
    std::vector<std::string> words;
    for (auto& w : split_ws(table_text))
        if (!equals_ci(w, "as")) words.push_back(std::move(w));
    // "dbo.sales as s" leaves "dbo.sales" and "s", giving "s"; "sales" alone is its own alias.
    if (words.size() >= 2) return words[1];
    return words.empty() ? std::string() : words[0];
}

} // namespace qv::script_text
