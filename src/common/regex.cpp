#include "common/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "common/c_handles.h"

#include <fmt/format.h>

namespace qv {

using Pcre2Code = CHandle<pcre2_code, pcre2_code_free>;
using Pcre2MatchData = CHandle<pcre2_match_data, pcre2_match_data_free>;
using Pcre2MatchContext = CHandle<pcre2_match_context, pcre2_match_context_free>;

struct Regex::Impl {
    std::shared_ptr<pcre2_code> code;
    RegexLimits limits;
};

namespace {
std::string pcre2_message(int rc) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(rc, buf, sizeof buf);
    return reinterpret_cast<const char*>(buf);
}
} // namespace

Regex::Regex(std::string_view pattern, RegexFlags flags, RegexLimits limits)
    : impl_(std::make_unique<Impl>()), pattern_(pattern) {
    // With UTF on, caseless matching follows Unicode case for every character; UCP (Unicode \w, \d, \b)
    // has no meaning for a literal pattern, and PCRE2 refuses it there.
    uint32_t options = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF | (flags.literal ? 0 : PCRE2_UCP);
    if (flags.caseless) options |= PCRE2_CASELESS;
    if (flags.dotall) options |= PCRE2_DOTALL;
    if (flags.multiline) options |= PCRE2_MULTILINE;
    if (flags.extended) options |= PCRE2_EXTENDED;
    if (flags.literal) options |= PCRE2_LITERAL;
    int err = 0;
    PCRE2_SIZE err_off = 0;
    pcre2_code* raw = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &err,
                                    &err_off, nullptr);
    if (!raw) throw RegexError(fmt::format("bad pattern at {}: {}", err_off, pcre2_message(err)));
    pcre2_jit_compile(raw, PCRE2_JIT_COMPLETE);  // falls back to the interpreter when JIT is unavailable
    impl_->code = std::shared_ptr<pcre2_code>(raw, pcre2_code_free);
    impl_->limits = limits;
}

Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

std::optional<RegexMatch> Regex::run(std::string_view subject, size_t start, uint32_t options) const {
    if (start > subject.size()) return std::nullopt;
    pcre2_code* code = impl_->code.get();
    Pcre2MatchData md(pcre2_match_data_create_from_pattern(code, nullptr));
    Pcre2MatchContext ctx(pcre2_match_context_create(nullptr));
    if (!md || !ctx) throw std::bad_alloc();
    pcre2_set_match_limit(ctx.get(), impl_->limits.match_limit);
    pcre2_set_depth_limit(ctx.get(), impl_->limits.depth_limit);
    const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start, options,
                               md.get(), ctx.get());
    if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
    if (rc < 0) throw RegexError(fmt::format("pattern match failed: {}", pcre2_message(rc)));
    uint32_t groups = 0;
    pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &groups);
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
    RegexMatch m;
    m.subject_ = subject;
    m.re_ = this;
    m.spans_.resize(groups + 1, {std::string_view::npos, std::string_view::npos});
    for (uint32_t g = 0; g <= groups && g < static_cast<uint32_t>(rc); ++g) {
        if (ov[2 * g] != PCRE2_UNSET) m.spans_[g] = {ov[2 * g], ov[2 * g + 1]};
    }
    return m;
}

std::optional<RegexMatch> Regex::search(std::string_view subject, size_t start) const {
    return run(subject, start, 0);
}
std::optional<RegexMatch> Regex::match(std::string_view subject, size_t start) const {
    return run(subject, start, PCRE2_ANCHORED);
}
std::optional<RegexMatch> Regex::full_match(std::string_view subject) const {
    return run(subject, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED);
}

std::vector<RegexMatch> Regex::find_all(std::string_view subject) const {
    std::vector<RegexMatch> out;
    size_t pos = 0;
    while (pos <= subject.size()) {
        auto m = search(subject, pos);
        if (!m) break;
        const size_t s = m->start(), e = m->end();
        out.push_back(std::move(*m));
        if (e > s) {
            pos = e;
        } else {  // empty match: step over one character
            pos = e + 1;
            while (pos < subject.size() && (static_cast<unsigned char>(subject[pos]) & 0xC0) == 0x80) ++pos;
        }
    }
    return out;
}

std::string Regex::replace(std::string_view subject, const std::function<std::string(const RegexMatch&)>& fn,
                           size_t count) const {
    std::string out;
    size_t last = 0, done = 0;
    for (const auto& m : find_all(subject)) {
        if (count && done == count) break;
        out.append(subject.substr(last, m.start() - last));
        out += fn(m);
        last = m.end();
        ++done;
    }
    out.append(subject.substr(last));
    return out;
}

std::string Regex::replace(std::string_view subject, std::string_view replacement, size_t count) const {
    return replace(
        subject,
        [&](const RegexMatch& m) {
            std::string r;
            for (size_t i = 0; i < replacement.size(); ++i) {
                const char c = replacement[i];
                if (c != '\\' || i + 1 >= replacement.size()) {
                    r += c;
                    continue;
                }
                const char n = replacement[i + 1];
                if (n >= '0' && n <= '9') {
                    r += m.group(static_cast<size_t>(n - '0'));
                    ++i;
                } else if (n == 'g' && i + 2 < replacement.size() && replacement[i + 2] == '<') {
                    const size_t close = replacement.find('>', i + 3);
                    const std::string_view name = replacement.substr(i + 3, close - i - 3);
                    if (!name.empty() && std::isdigit(static_cast<unsigned char>(name[0])))
                        r += m.group(static_cast<size_t>(std::stoul(std::string(name))));
                    else
                        r += m.group(name);
                    i = close;
                } else if (n == 'n') {
                    r += '\n';
                    ++i;
                } else if (n == 't') {
                    r += '\t';
                    ++i;
                } else if (n == '\\') {
                    r += '\\';
                    ++i;
                } else {
                    r += c;
                }
            }
            return r;
        },
        count);
}

std::vector<std::string> Regex::split(std::string_view subject) const {
    std::vector<std::string> out;
    size_t last = 0;
    for (const auto& m : find_all(subject)) {
        out.emplace_back(subject.substr(last, m.start() - last));
        last = m.end();
    }
    out.emplace_back(subject.substr(last));
    return out;
}

int Regex::group_number(std::string_view name) const {
    return pcre2_substring_number_from_name(impl_->code.get(),
                                            reinterpret_cast<PCRE2_SPTR>(std::string(name).c_str()));
}

std::string Regex::escape(std::string_view text) {
    std::string out;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x80 && !std::isalnum(u) && c != '_') out += '\\';
        out += c;
    }
    return out;
}

std::string_view RegexMatch::group(size_t n) const {
    if (n >= spans_.size() || spans_[n].first == std::string_view::npos) return {};
    return subject_.substr(spans_[n].first, spans_[n].second - spans_[n].first);
}
std::string_view RegexMatch::group(std::string_view name) const {
    const int n = re_ ? re_->group_number(name) : -1;
    return n < 0 ? std::string_view{} : group(static_cast<size_t>(n));
}
bool RegexMatch::has(size_t n) const { return n < spans_.size() && spans_[n].first != std::string_view::npos; }
size_t RegexMatch::start(size_t n) const { return n < spans_.size() ? spans_[n].first : std::string_view::npos; }
size_t RegexMatch::end(size_t n) const { return n < spans_.size() ? spans_[n].second : std::string_view::npos; }

} // namespace qv
