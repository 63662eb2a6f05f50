#pragma once
// Text cutting as the cube script reader does it: substring searches (exact or without regard to letter
// case) whose positions cut the script as written, and slices that clamp instead of failing.
//
// Searches without regard to case compare character by character through the Unicode upper-case mapping,
// so "ſelect" finds "SELECT" just as upper-casing the whole text would. They report the position in the
// text as written: upper-casing a whole text first and then cutting the original at the position found
// there would cut at the wrong place whenever a character before the marker changes length ("ß" -> "SS").
#include <string>
#include <string_view>
#include <vector>

namespace qv::script_text {

constexpr size_t npos = std::string_view::npos;

//! First exact occurrence at or after `from`, or npos.
inline size_t find(std::string_view s, std::string_view needle, size_t from = 0) {
    return s.find(needle, from);
}
//! First occurrence without regard to letter case, or npos.
size_t find_ci(std::string_view s, std::string_view needle, size_t from = 0);
//! Start of the last occurrence without regard to letter case (occurrences may overlap), or npos.
size_t rfind_ci(std::string_view s, std::string_view needle);

//! s[begin:end] with clamping: an end before the begin gives the empty text, npos means the end.
inline std::string_view slice(std::string_view s, size_t begin, size_t end = npos) {
    if (begin > s.size()) begin = s.size();
    if (end > s.size()) end = s.size();
    return end <= begin ? std::string_view{} : s.substr(begin, end - begin);
}
//! The text before the first exact occurrence of `marker`, or all of `s` when it has none.
inline std::string_view before(std::string_view s, std::string_view marker) {
    return s.substr(0, std::min(s.find(marker), s.size()));
}

//! Splits at every exact occurrence of `sep`, keeping empty pieces.
std::vector<std::string_view> split_at(std::string_view s, std::string_view sep);

//! The table alias of a source's table text: its words without the words "as" (any case); the second of
//! them, else the first, else the empty text.
std::string table_alias(std::string_view table_text);

} // namespace qv::script_text
