#include "jinja/text_wrap.h"

#include "common/regex.h"
#include "common/text.h"
#include "jinja/renderer.h"

#include <fmt/format.h>

#include <vector>

namespace qv::jinja {

namespace {

// textwrap's chunks: runs of white space, em-dashes between words, and words (cut after their hyphens
// when `break_on_hyphens`). White space here is textwrap's: "\t\n\x0b\x0c\r " only.
const Regex& word_separator() {
    static const Regex re(
        "([\\t\\n\\x0b\\x0c\\r ]+"
        "|(?<=[\\w!\"'&.,?])-{2,}(?=\\w)"
        "|[^\\t\\n\\x0b\\x0c\\r ]+?(?:"
        "-(?:(?<=[^\\d\\W]{2}-)|(?<=[^\\d\\W]-[^\\d\\W]-))(?=[^\\d\\W]-?[^\\d\\W])"
        "|(?=[\\t\\n\\x0b\\x0c\\r ]|\\z)"
        "|(?<=[\\w!\"'&.,?])(?=-{2,}\\w)"
        "))");
    return re;
}

const Regex& white_space_run() {
    static const Regex re("([\\t\\n\\x0b\\x0c\\r ]+)");
    return re;
}

bool blank(std::u32string_view chunk) {
    for (const char32_t c : chunk)
        if (!is_space(c)) return false;
    return true;
}

//! Python's re.split with one group: the texts between matches and the matches, empty ones dropped.
std::vector<std::u32string> chunks_of(std::string_view line, bool break_on_hyphens) {
    std::vector<std::u32string> out;
    std::size_t last = 0;
    for (const auto& m : (break_on_hyphens ? word_separator() : white_space_run()).find_all(line)) {
        if (m.start() > last) out.push_back(utf8_decode(line.substr(last, m.start() - last)));
        if (m.end() > m.start()) out.push_back(utf8_decode(m.group(1)));
        last = m.end();
    }
    if (last < line.size()) out.push_back(utf8_decode(line.substr(last)));
    return out;
}

//! textwrap.TextWrapper._wrap_chunks with drop_whitespace, no indents and no line limit. A chunk cut for
//! a long word is kept as an offset into it, so a long word costs its length once.
std::vector<std::u32string> wrap_chunks(std::vector<std::u32string> chunks, std::size_t width,
                                        bool break_long_words, bool break_on_hyphens) {
    std::vector<std::u32string> lines;
    std::size_t next = 0, skip = 0; // chunks[next] from character `skip` on is the next chunk
    auto chunk_len = [&] { return chunks[next].size() - skip; };
    auto take = [&] {
        std::u32string_view c = chunks[next];
        c.remove_prefix(skip);
        ++next;
        skip = 0;
        return c;
    };
    while (next < chunks.size()) {
        std::vector<std::u32string_view> cur;
        std::size_t cur_len = 0;
        if (!lines.empty() && blank(std::u32string_view(chunks[next]).substr(skip))) take();
        while (next < chunks.size() && cur_len + chunk_len() <= width) {
            cur.push_back(take());
            cur_len += cur.back().size();
        }
        if (next < chunks.size() && chunk_len() > width) {
            // a chunk too long for any line
            const std::size_t space_left = width - cur_len; // width >= 1 and cur_len < width here
            if (break_long_words) {
                std::size_t end = space_left;
                std::u32string_view chunk = chunks[next];
                chunk.remove_prefix(skip);
                if (break_on_hyphens && chunk.size() > space_left) {
                    const auto hyphen = chunk.substr(0, space_left).rfind(U'-');
                    if (hyphen != std::u32string_view::npos && hyphen > 0 &&
                        chunk.substr(0, hyphen).find_first_not_of(U'-') != std::u32string_view::npos)
                        end = hyphen + 1;
                }
                cur.push_back(chunk.substr(0, end));
                skip += end;
            } else if (cur.empty()) {
                cur.push_back(take());
            }
            cur_len = 0;
            for (const auto& c : cur) cur_len += c.size();
        }
        if (!cur.empty() && blank(cur.back())) cur.pop_back();
        if (!cur.empty()) {
            std::u32string line;
            for (const auto& c : cur) line += c;
            lines.push_back(std::move(line));
        }
    }
    return lines;
}

} // namespace

std::string word_wrap(Renderer& r, std::string_view s, std::int64_t width, bool break_long_words,
                      std::string_view wrapstring, bool break_on_hyphens) {
    if (width <= 0) throw TemplateRuntimeError(fmt::format("invalid width {} (must be > 0)", width));
    std::string out;
    bool first_paragraph = true;
    for (const auto& paragraph : splitlines(s)) {
        if (!first_paragraph) out += wrapstring;
        first_paragraph = false;
        bool first_line = true;
        for (const auto& line : wrap_chunks(chunks_of(paragraph, break_on_hyphens), static_cast<std::size_t>(width),
                                            break_long_words, break_on_hyphens)) {
            if (!first_line) out += wrapstring;
            first_line = false;
            out += utf8_encode(line);
            r.check_size(out.size());
        }
    }
    return out;
}

} // namespace qv::jinja
