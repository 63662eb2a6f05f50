#pragma once
// Perl-style regular expressions on UTF-8 text (PCRE2 with UTF and Unicode properties: \w, \d, \b and
// case-insensitive matching follow Unicode, as the text handling of cube scripts and statements expects).
// A Regex is compiled once and may be shared read-only between threads; each match gets its own data.
//
// Offsets are byte offsets into the subject. Python's `$` also matches before a final "\n"; use `\z` where
// the whole text must match.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

//! A pattern that does not compile, or a match that ran into its limits.
struct RegexError : std::runtime_error {
    using runtime_error::runtime_error;
};

struct RegexFlags {
    bool caseless = false;   //!< (?i)
    bool dotall = false;     //!< (?s)
    bool multiline = false;  //!< (?m)
    bool extended = false;   //!< (?x)
    bool literal = false;    //!< the pattern is plain text
};

//! Bounds on the work of one match; a match that exceeds them throws RegexError instead of pinning a thread.
struct RegexLimits {
    uint32_t match_limit = 10'000'000;
    uint32_t depth_limit = 100'000;
};

class RegexMatch {
public:
    //! Whole match (group 0) or group `n`; an unset group reads as an empty view and `has(n)` is false.
    std::string_view group(size_t n = 0) const;
    std::string_view group(std::string_view name) const;
    bool has(size_t n) const;
    size_t start(size_t n = 0) const;  //!< byte offset, npos when the group is unset
    size_t end(size_t n = 0) const;
    size_t group_count() const { return spans_.size() ? spans_.size() - 1 : 0; }

private:
    friend class Regex;
    std::string_view subject_;
    std::vector<std::pair<size_t, size_t>> spans_;
    const class Regex* re_ = nullptr;
};

class Regex {
public:
    explicit Regex(std::string_view pattern, RegexFlags flags = {}, RegexLimits limits = {});
    ~Regex();
    Regex(Regex&&) noexcept;
    Regex& operator=(Regex&&) noexcept;

    //! First match at or after byte `start` (Python's re.search with pos).
    std::optional<RegexMatch> search(std::string_view subject, size_t start = 0) const;
    //! Match anchored at byte `start` (Python's re.match).
    std::optional<RegexMatch> match(std::string_view subject, size_t start = 0) const;
    //! Match of the whole subject (Python's re.fullmatch).
    std::optional<RegexMatch> full_match(std::string_view subject) const;
    bool contains(std::string_view subject) const { return search(subject).has_value(); }
    //! Every non-overlapping match, left to right (Python's re.finditer).
    std::vector<RegexMatch> find_all(std::string_view subject) const;
    //! Replaces matches by what `fn` returns; `count` 0 means all (Python's re.sub with a function).
    std::string replace(std::string_view subject, const std::function<std::string(const RegexMatch&)>& fn,
                        size_t count = 0) const;
    //! Replaces matches by `replacement`, in which \1..\9, \g<n> and \g<name> name groups (Python's re.sub).
    std::string replace(std::string_view subject, std::string_view replacement, size_t count = 0) const;
    //! Python's re.split without groups in the pattern.
    std::vector<std::string> split(std::string_view subject) const;

    int group_number(std::string_view name) const;
    const std::string& pattern() const { return pattern_; }

    //! Escapes `text` so that it matches itself (Python's re.escape).
    static std::string escape(std::string_view text);

private:
    std::optional<RegexMatch> run(std::string_view subject, size_t start, uint32_t options) const;
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::string pattern_;
};

} // namespace qv
