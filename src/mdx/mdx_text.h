#pragma once
// Text scanning of MDX statements. Statements are never parsed: Excel's nested calls are handled by
// balanced-parenthesis scanning. A bracketed name ("[" up to its first "]" that is not doubled) is passed over
// whole, so a member key may hold any character; quoted strings are not known, so a parenthesis, brace or
// comma inside one counts like any other.
//
// Positions are byte offsets into UTF-8 text; every delimiter the scanners look for is ASCII, so a byte
// offset never falls inside a character where it matters.
#include "common/errors.h"
#include "common/regex.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::mdx {

//! The largest statement text MDX reading accepts (bytes). Larger texts are refused with an OlapError
//! before any pattern runs on them.
inline constexpr size_t kMaxStatementBytes = 4u << 20;

//! Bounds on one match of a pattern over request text: a hostile statement gets an error, not a pinned
//! worker thread.
inline constexpr RegexLimits kStatementRegexLimits{.match_limit = 20'000'000, .depth_limit = 100'000};

//! Throws OlapError when `mdx_text` is longer than kMaxStatementBytes.
void check_statement_size(std::string_view mdx_text);

//! The error a statement gets when a pattern ran into kStatementRegexLimits over it.
OlapError statement_too_complex(const RegexError& e);

//! The work allowance of one rewriting loop over statement text, in bytes scanned or moved. The loops that
//! rewrite a statement call by call restart near each change, yet every pass still reads or moves the rest of
//! the text, so nested or repeated calls make them quadratic (cubic for the DrilldownMember peeling). Excel
//! writes a handful of calls per axis; only hostile texts run out of it.
class ScanBudget {
public:
    static constexpr size_t kLimit = size_t{256} << 20;
    //! Throws OlapError once the total charged exceeds kLimit.
    void charge(size_t amount);

private:
    size_t used_ = 0;
};

//! Index just past the bracketed name that opens at `open` (a "["): its first "]" that is not doubled ends
//! it. The length of `text` when it never closes.
size_t name_end(std::string_view text, size_t open);

//! Index just past the ")" that brings the nesting depth, counted from `open_idx`, back to exactly 0;
//! the length of `text` when that never happens. A ")" before any "(" takes the depth below 0. Bracketed
//! names are passed over.
size_t match_paren(std::string_view text, size_t open_idx);

//! `text` with every call of `func_name` (found case-sensitively, also at the end of a longer word) cut out
//! with all its arguments. A call that never closes takes the rest of the text with it.
std::string remove_calls(std::string_view text, std::string_view func_name);

//! The arguments of an argument list, split at the commas outside every (), {} and bracketed name (the
//! parentheses and braces share one depth counter, which a stray "]" also lowers), each exactly as written. A
//! final empty piece is dropped.
std::vector<std::string> split_args_top(std::string_view text);

//! Replaces every DrilldownLevel call by its first argument, as written. Returns the rewritten text and
//! the level names that calls name explicitly ([dimension].[H].[L] gives L), in replacement order.
std::pair<std::string, std::vector<std::string>> strip_drilldown_levels(std::string_view mdx_text);

} // namespace qv::mdx
