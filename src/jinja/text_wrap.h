#pragma once
// The wordwrap filter: Python's textwrap as Jinja2 calls it, paragraph by paragraph.
#include <cstdint>
#include <string>
#include <string_view>

namespace qv::jinja {

class Renderer;

//! Wraps each line of `s` (Python's splitlines) to lines of at most `width` characters, breaking at white
//! space and, with `break_on_hyphens`, after hyphens, and cutting words longer than a line when
//! `break_long_words`; lines are joined by `wrapstring`. Fails for a width below 1.
std::string word_wrap(Renderer& r, std::string_view s, std::int64_t width, bool break_long_words,
                      std::string_view wrapstring, bool break_on_hyphens);

} // namespace qv::jinja
