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

//! The work allowance of one statement's reading, translation and assembly together, in bytes scanned or
//! moved (about 10 ns each). Each scan is linear in the statement, yet a statement is read many times over
//! (each part, each member name, each rewriting loop); this bounds the sum, so that one statement holds a
//! worker for a bounded time only, whatever it holds. Excel's statements use a small share of it.
class WorkBudget {
public:
    static constexpr size_t kLimit = size_t{64} << 20;
    //! The passes over its text that reading a statement of many members takes, all scans together: a
    //! statement whose reading would spend the allowance is refused before the first.
    static constexpr size_t kReadingPasses = 20;

    explicit WorkBudget(size_t limit = kLimit)
        : limit_(limit) {}
    //! Throws OlapError (work_budget_spent) once the total charged exceeds the limit.
    void charge(size_t amount);
    //! Throws OlapError (work_budget_spent) when `amount` more would exceed the limit; charges nothing.
    void expect(size_t amount) const;
    size_t used() const { return used_; }

private:
    size_t limit_;
    size_t used_ = 0;
};

//! The error a statement gets when its reading, translation and assembly spent their WorkBudget.
OlapError work_budget_spent();

//! Makes `budget` the one that charge_work charges on this thread while the scope lives; scopes nest, the
//! innermost one counts.
class WorkBudgetScope {
public:
    explicit WorkBudgetScope(WorkBudget& budget);
    ~WorkBudgetScope();
    WorkBudgetScope(const WorkBudgetScope&) = delete;
    WorkBudgetScope& operator=(const WorkBudgetScope&) = delete;

private:
    WorkBudget* outer_;
};

//! Charges `amount` to the WorkBudget of this thread's WorkBudgetScope; nothing when there is none.
void charge_work(size_t amount);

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

//! Index just past the AllMembers set of a level that starts at `at`, npos when none starts there. The set is
//! "[dimension]", a separator, "[", a hierarchy name, "]", a separator, "[", a level name, "]", a separator and
//! "AllMembers", where a name holds no "[" and a separator is any one character but a line feed (the statement
//! reader's own loose form); the names are taken as long as that form allows. Linear in the text up to the
//! third "[" after `at`.
size_t all_members_set_end(std::string_view text, size_t at);

//! A function call in a statement: its name as written and where it stands.
struct StatementCall {
    std::string_view name;
    bool quoted; //!< inside a quoted string (the definitions of a WITH clause)
};

//! What a statement is built of, found in one pass: its function calls (a name followed by "(", blanks
//! between allowed; a keyword such as SELECT, FROM or WHERE before a parenthesis is no call) and where the
//! word ON (in any letter case) stands outside every parenthesis and string. Bracketed names are passed over
//! whole. A string in single quotes (a WITH definition) is read for calls; it may hold strings in double
//! quotes, which are plain text, as are those outside; a doubled quote stays inside its string.
struct StatementShape {
    std::vector<StatementCall> calls;
    std::vector<size_t> axis_words;
};
StatementShape statement_shape(std::string_view text);

//! Replaces every DrilldownLevel call by its first argument, as written. Returns the rewritten text and
//! the level names that calls name explicitly ([dimension].[H].[L] gives L), in replacement order.
std::pair<std::string, std::vector<std::string>> strip_drilldown_levels(std::string_view mdx_text);

} // namespace qv::mdx
