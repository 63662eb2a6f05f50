#pragma once
// Text helpers with the exact semantics the system's text handling relies on. All texts are UTF-8;
// "character" means Unicode code point, never byte.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// --- UTF-8 ---------------------------------------------------------------------------------------------
//! Decodes UTF-8; an invalid byte becomes U+FFFD.
std::u32string utf8_decode(std::string_view s);
std::string utf8_encode(std::u32string_view s);
void append_utf8(std::string& out, char32_t cp);
//! Number of characters (code points) in `s`.
size_t char_count(std::string_view s);
//! True when `s` is well-formed UTF-8.
bool utf8_valid(std::string_view s);

// --- case ----------------------------------------------------------------------------------------------
//! Full Unicode upper-casing, as Python's str.upper() ("ß" -> "SS").
std::string to_upper(std::string_view s);
//! Full Unicode lower-casing, as Python's str.lower(), final sigma included ("ΣΑΣ" -> "σας").
std::string to_lower(std::string_view s);
//! Python's str.capitalize(): the first character in title case ("ß" -> "Ss", "ǆ" -> "ǅ", "ﬁ" -> "Fi"),
//! the rest lower case.
std::string capitalize(std::string_view s);
//! Python's str.title(): title case after a character that is not cased, lower case after one that is.
std::string to_title(std::string_view s);
//! Unicode case properties as Python's str methods read them: Lowercase, Uppercase, general category Lt,
//! Cased (any of the three) and Case_Ignorable.
bool is_lowercase(char32_t c);
bool is_uppercase(char32_t c);
bool is_titlecase(char32_t c);
bool is_cased(char32_t c);
bool is_case_ignorable(char32_t c);
//! Simple one-to-one upper-case mapping of one character (the first character of the full mapping
//! when that has one character, else the character itself).
char32_t upper_char(char32_t c);
char32_t lower_char(char32_t c);
//! Case-insensitive equality by simple per-character mapping.
bool equals_ci(std::string_view a, std::string_view b);
//! Byte offset of the first case-insensitive occurrence of `needle` in `hay` at or after byte `from`, or
//! npos. Compares character by character through the simple upper-case mapping; offsets are in `hay`.
size_t find_ci(std::string_view hay, std::string_view needle, size_t from = 0);

// --- white space and splitting (Python's str semantics) ------------------------------------------------
//! Python's str.isspace() for one character: \t \n \v \f \r, U+001C..U+001F, blank, U+0085, U+00A0,
//! U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_space(char32_t c);
std::string_view strip(std::string_view s);
std::string_view lstrip(std::string_view s);
std::string_view rstrip(std::string_view s);
//! Strips every character of `chars` (ASCII only) from both ends.
std::string_view strip_chars(std::string_view s, std::string_view chars);
//! Python's str.split() without argument: runs of white space separate, no empty items.
std::vector<std::string> split_ws(std::string_view s);
//! Python's str.split(sep): keeps empty items; "" gives [""]. `maxsplit` < 0 means no limit.
std::vector<std::string> split(std::string_view s, std::string_view sep, int maxsplit = -1);
//! Python's str.splitlines(): breaks at \n, \r, \r\n, \v, \f, \x1c, \x1d, \x1e, \x85, U+2028, U+2029; no
//! final empty line.
std::vector<std::string> splitlines(std::string_view s);
std::string join(const std::vector<std::string>& items, std::string_view sep);
//! Replaces every occurrence of `from` (non-empty) by `to`.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);

// --- Python text forms ---------------------------------------------------------------------------------
//! Python's repr() of a text: single quotes unless the text holds ' and no ", escapes \\ \n \r \t, \xNN,
//! \uNNNN and \UNNNNNNNN for the non-printable characters.
std::string py_repr(std::string_view s);
//! Python's repr() of a float: shortest round trip, "1234.0", "1e+16", "1.5e-07", "nan", "inf", "-inf".
std::string py_float(double d);
//! Python's round(x, ndigits) on a float: correctly rounded, ties to even on the exact binary value.
double round_half_even(double x, int ndigits = 0);

// --- numbers -------------------------------------------------------------------------------------------
//! The number that the whole of `text` writes in the C form, whatever the process's locale: an optional
//! sign, digits with a decimal point, an optional exponent, or "inf", "infinity", "nan" in any case. A
//! number beyond the range of double is infinity or zero with its sign, as strtod reads it. None for
//! anything else, blanks around the number included.
std::optional<double> read_double(std::string_view text);

} // namespace qv
