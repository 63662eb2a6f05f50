// Python's two text formatting languages: `text % args` (and the `format` filter) and str.format.
#include "common/text.h"
#include "jinja/markup.h"
#include "jinja/parser.h"
#include "jinja/renderer.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <cstring>

namespace qv::jinja {

namespace {

//! The widest field (and the longest precision) a %-format may ask for.
constexpr int kMaxFormatWidth = 100000;

//! Appends `body` padded with `fill` to `width` characters: on the right for '<', on both sides for '^',
//! else on the left.
void append_padded(std::string& out, std::string_view body, std::size_t width, char align, std::string_view fill) {
    const auto len = width ? text_length(body) : 0;
    const auto n = len >= width ? 0 : width - len;
    const std::size_t left = align == '<' ? 0 : align == '^' ? n / 2 : n;
    if (fill.size() == 1) { // the usual blank: the whole field sized at once, the text copied into place
        const std::size_t start = out.size();
        out.resize(start + n + body.size(), fill[0]);
        if (!body.empty()) std::memcpy(out.data() + start + left, body.data(), body.size());
        return;
    }
    const auto repeat = [&](std::size_t k) {
        for (std::size_t i = 0; i < k; ++i) out += fill;
    };
    repeat(left);
    out += body;
    repeat(n - left);
}

std::string pad_chars(std::string_view body, std::size_t width, char align, std::string_view fill) {
    std::string out;
    append_padded(out, body, width, align, fill);
    return out;
}

std::string digits_of(std::uint64_t v, int base, bool upper) {
    if (v == 0) return "0";
    std::string out;
    const char* d = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    while (v) {
        out.insert(out.begin(), d[v % static_cast<std::uint64_t>(base)]);
        v /= static_cast<std::uint64_t>(base);
    }
    return out;
}

std::uint64_t magnitude(std::int64_t v) {
    return v < 0 ? static_cast<std::uint64_t>(-(v + 1)) + 1 : static_cast<std::uint64_t>(v);
}

double real_of(const Val& v, char conv) {
    if (v.is_number() || v.is_bool()) return v.as_float();
    if (v.is_undefined()) raise_undefined(v);
    throw TemplateRuntimeError(fmt::format("%{} format: a real number is required, not {}", conv, type_name(v)));
}

std::string c_float(char conv, const std::string& flags, int width, int precision, double d) {
    std::string spec = "%" + flags;
    if (width >= 0) spec += std::to_string(width);
    if (precision >= 0) spec += "." + std::to_string(std::min(precision, 300));
    spec += conv;
    char buf[512];
    const int n = std::snprintf(buf, sizeof buf, spec.c_str(), d);
    if (n < 0) throw TemplateRuntimeError("cannot format number");
    if (static_cast<std::size_t>(n) < sizeof buf) return std::string(buf, static_cast<std::size_t>(n));
    std::string big(static_cast<std::size_t>(n) + 1, '\0');
    std::snprintf(big.data(), big.size(), spec.c_str(), d);
    big.resize(static_cast<std::size_t>(n));
    return big;
}

} // namespace

std::string percent_format(Renderer& r, std::string_view f, const Val& args, bool escape_args) {
    std::string out;
    out.reserve(f.size() + 32);
    percent_format_into(r, f, args, escape_args, out);
    return out;
}

void percent_format_into(Renderer& r, std::string_view f, const Val& args, bool escape_args, std::string& out) {
    if (const ListData* d = args.list_data(); d && d->kind == SeqKind::Tuple)
        return percent_format_items(r, f, d->items.data(), d->items.size(), false, escape_args, out);
    percent_format_items(r, f, &args, 1, args.is_dict(), escape_args, out);
}

std::shared_ptr<const PercentPlan> plan_percent(std::string_view f) {
    auto plan = std::make_shared<PercentPlan>();
    std::size_t from = 0; // start of the current piece's text
    for (std::size_t i = 0; i < f.size(); ++i) {
        if (f[i] != '%') continue;
        if (i + 1 < f.size() && f[i + 1] == '%') { // `%%`: the first one ends the text, the second is skipped
            plan->pieces.push_back({f.substr(from, i + 1 - from)});
            from = i + 2;
            ++i;
            continue;
        }
        PercentPlan::Piece piece{f.substr(from, i - from), true};
        std::size_t j = i + 1;
        while (j < f.size() && f[j] == '-') {
            piece.left = true;
            ++j;
        }
        std::uint32_t width = 0;
        while (j < f.size() && f[j] >= '0' && f[j] <= '9') {
            width = width * 10 + static_cast<std::uint32_t>(f[j++] - '0');
            if (width > 100000) return nullptr; // an error, raised by the usual way
        }
        if (j >= f.size() || f[j] != 's') return nullptr; // any other field, or none
        piece.width = width;
        plan->pieces.push_back(piece);
        ++plan->fields;
        from = j + 1;
        i = j;
    }
    if (from < f.size()) plan->pieces.push_back({f.substr(from)});
    return plan;
}

bool percent_format_planned(Renderer& r, const PercentPlan& plan, const Val* items, std::size_t count, std::string& out) {
    if (count != plan.fields) return false;
    for (std::size_t k = 0; k < count; ++k)
        if (!items[k].is_str()) return false;
    const Val* item = items;
    for (const auto& piece : plan.pieces) {
        out.append(piece.text);
        if (piece.field) append_padded(out, (item++)->as_str(), piece.width, piece.left ? '<' : '>', " ");
    }
    r.check_size(out.size());
    return true;
}

void percent_format_items(Renderer& r, std::string_view f, const Val* items, std::size_t count, bool mapping_arg,
                          bool escape_args, std::string& out) {
    const Val* mapping = mapping_arg ? items : nullptr;
    std::size_t next = 0;
    bool used_key = false;
    auto take = [&]() -> const Val& {
        if (next >= count) throw TemplateRuntimeError("not enough arguments for format string");
        return items[next++];
    };
    for (std::size_t i = 0; i < f.size(); ++i) {
        if (f[i] != '%') {
            std::size_t end = i + 1; // formats are short: a plain loop beats a call to memchr
            while (end < f.size() && f[end] != '%') ++end;
            out.append(f, i, end - i);
            i = end - 1;
            continue;
        }
        if (++i >= f.size()) throw TemplateRuntimeError("incomplete format");
        Val keyed; // the value of a %(key)s
        const Val* value = nullptr;
        if (f[i] == '(') {
            if (!mapping) throw TemplateRuntimeError("format requires a mapping");
            int depth = 1;
            const std::size_t start = ++i;
            while (i < f.size() && depth) {
                if (f[i] == '(') ++depth;
                else if (f[i] == ')') --depth;
                ++i;
            }
            if (depth) throw TemplateRuntimeError("incomplete format key");
            const std::string key(f.substr(start, i - start - 1));
            auto v = mapping->dict_get(Val::str(key));
            if (!v) throw TemplateRuntimeError(fmt::format("KeyError: {}", py_repr(key)));
            keyed = std::move(*v);
            value = &keyed;
            used_key = true;
        }
        bool left = false, zero = false, plus = false, space = false, alt = false;
        for (; i < f.size(); ++i) {
            const char c = f[i];
            if (c == '-') left = true;
            else if (c == '0') zero = true;
            else if (c == '+') plus = true;
            else if (c == ' ') space = true;
            else if (c == '#') alt = true;
            else break;
        }
        zero = zero && !left;
        int width = -1, precision = -1;
        if (i < f.size() && f[i] == '*') {
            width = static_cast<int>(int_arg(take(), "* wants int"));
            ++i;
        } else {
            // Digits past the bound below only keep the number past it: a long run must not overflow.
            while (i < f.size() && f[i] >= '0' && f[i] <= '9')
                width = std::min(std::max(width, 0) * 10 + (f[i++] - '0'), kMaxFormatWidth + 1);
        }
        if (i < f.size() && f[i] == '.') {
            ++i;
            precision = 0;
            if (i < f.size() && f[i] == '*') {
                precision = static_cast<int>(int_arg(take(), "* wants int"));
                ++i;
            } else {
                while (i < f.size() && f[i] >= '0' && f[i] <= '9')
                    precision = std::min(precision * 10 + (f[i++] - '0'), kMaxFormatWidth + 1);
            }
        }
        while (i < f.size() && (f[i] == 'h' || f[i] == 'l' || f[i] == 'L')) ++i;
        if (i >= f.size()) throw TemplateRuntimeError("incomplete format");
        const char conv = f[i];
        if (conv == '%') {
            out += '%';
            continue;
        }
        if (!value) value = &take();
        if (width > kMaxFormatWidth || precision > kMaxFormatWidth)
            throw TemplateRuntimeError("format width or precision too big");
        switch (conv) {
        case 's':
        case 'r':
        case 'a': {
            const std::size_t w = width < 0 ? 0 : static_cast<std::size_t>(width);
            if (conv == 's' && value->is_str() && !escape_args && precision < 0) { // the usual case, without a copy
                append_padded(out, value->as_str(), w, left ? '<' : '>', " ");
                break;
            }
            std::string s = conv == 's' ? to_str(*value) : repr(*value);
            if (escape_args && !(conv == 's' && value->is_markup())) s = html_escape(s);
            if (precision >= 0) s.resize(char_offset(s, static_cast<std::size_t>(precision)));
            append_padded(out, s, w, left ? '<' : '>', " ");
            break;
        }
        case 'd':
        case 'i':
        case 'u':
        case 'x':
        case 'X':
        case 'o': {
            std::int64_t n;
            if (value->is_int() || value->is_bool()) {
                n = value->as_int();
            } else if (value->is_float() && (conv == 'd' || conv == 'i' || conv == 'u')) {
                n = float_to_int(value->as_float());
            } else {
                if (value->is_undefined()) raise_undefined(*value);
                throw TemplateRuntimeError(fmt::format("%{} format: {} is required, not {}", conv,
                                                       conv == 'd' || conv == 'i' || conv == 'u' ? "a real number" : "an integer",
                                                       type_name(*value)));
            }
            const int base = conv == 'x' || conv == 'X' ? 16 : conv == 'o' ? 8 : 10;
            std::string digits = digits_of(magnitude(n), base, conv == 'X');
            if (precision >= 0 && digits.size() < static_cast<std::size_t>(precision))
                digits.insert(0, static_cast<std::size_t>(precision) - digits.size(), '0');
            std::string prefix = n < 0 ? "-" : plus ? "+" : space ? " " : "";
            if (alt && base == 16) prefix += conv == 'X' ? "0X" : "0x";
            if (alt && base == 8) prefix += "0o";
            const std::size_t w = width < 0 ? 0 : static_cast<std::size_t>(width);
            if (zero && prefix.size() + digits.size() < w) digits.insert(0, w - prefix.size() - digits.size(), '0');
            append_padded(out, prefix + digits, w, left ? '<' : '>', " ");
            break;
        }
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G': {
            std::string cflags;
            if (left) cflags += '-';
            if (plus) cflags += '+';
            if (space) cflags += ' ';
            if (alt) cflags += '#';
            if (zero) cflags += '0';
            out += c_float(conv, cflags, width, precision, real_of(*value, conv));
            break;
        }
        case 'c': {
            std::string s;
            if (value->is_int()) {
                const auto cp = value->as_int();
                if (cp < 0 || cp > 0x10FFFF) throw TemplateRuntimeError("%c arg not in range(0x110000)");
                append_utf8(s, static_cast<char32_t>(cp));
            } else if (value->is_str() && text_length(value->as_str()) == 1) {
                s = std::string(value->as_str());
            } else {
                throw TemplateRuntimeError("%c requires int or char");
            }
            append_padded(out, s, width < 0 ? 0 : static_cast<std::size_t>(width), left ? '<' : '>', " ");
            break;
        }
        default:
            throw TemplateRuntimeError(fmt::format("unsupported format character {} at index {}", py_repr(std::string(1, conv)), i));
        }
        r.check_size(out.size());
    }
    if (!mapping && next < count) throw TemplateRuntimeError("not all arguments converted during string formatting");
    (void)used_key;
}

// --- str.format ----------------------------------------------------------------------------------------

namespace {

struct Spec {
    std::string fill = " ";
    char align = 0;
    char sign = '-';
    bool alt = false;
    bool zero = false;
    std::size_t width = 0;
    char grouping = 0;
    int precision = -1;
    char type = 0;
};

Spec parse_spec(std::string_view s) {
    Spec sp;
    std::size_t i = 0;
    auto is_align = [](char c) { return c == '<' || c == '>' || c == '^' || c == '='; };
    if (!s.empty()) {
        const auto first_len = char_offset(s, 1);
        if (first_len < s.size() && is_align(s[first_len])) {
            sp.fill = std::string(s.substr(0, first_len));
            sp.align = s[first_len];
            i = first_len + 1;
        } else if (is_align(s[0])) {
            sp.align = s[0];
            i = 1;
        }
    }
    if (i < s.size() && (s[i] == '+' || s[i] == '-' || s[i] == ' ')) sp.sign = s[i++];
    if (i < s.size() && s[i] == '#') {
        sp.alt = true;
        ++i;
    }
    if (i < s.size() && s[i] == '0') {
        sp.zero = true;
        ++i;
    }
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        sp.width = sp.width * 10 + static_cast<std::size_t>(s[i++] - '0');
        if (sp.width > 100000) throw TemplateRuntimeError("format width too big");
    }
    if (i < s.size() && (s[i] == ',' || s[i] == '_')) sp.grouping = s[i++];
    if (i < s.size() && s[i] == '.') {
        ++i;
        if (i >= s.size() || s[i] < '0' || s[i] > '9') throw TemplateRuntimeError("Format specifier missing precision");
        sp.precision = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            sp.precision = sp.precision * 10 + (s[i++] - '0');
            if (sp.precision > 100000) throw TemplateRuntimeError("format precision too big");
        }
    }
    if (i < s.size()) sp.type = s[i++];
    if (i < s.size()) throw TemplateRuntimeError("Invalid format specifier");
    return sp;
}

std::string group_digits(const std::string& digits, char sep, std::size_t every) {
    if (!sep) return digits;
    std::string out;
    const std::size_t n = digits.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (i && (n - i) % every == 0) out += sep;
        out += digits[i];
    }
    return out;
}

std::string finish_number(const Spec& sp, bool negative, std::string body) {
    std::string sign = negative ? "-" : sp.sign == '+' ? "+" : sp.sign == ' ' ? " " : "";
    char align = sp.align;
    std::string fill = sp.fill;
    if (!align && sp.zero) {
        align = '=';
        fill = "0";
    }
    if (!align) align = '>';
    if (align == '=') {
        const auto len = text_length(sign) + text_length(body);
        std::string pad;
        for (std::size_t k = len; k < sp.width; ++k) pad += fill;
        return sign + pad + body;
    }
    return pad_chars(sign + body, sp.width, align, fill);
}

std::string format_float(const Spec& sp, double d, char type) {
    const bool neg = std::signbit(d) && !std::isnan(d);
    const double a = std::fabs(d);
    std::string body;
    if (type == 0 && sp.precision < 0) {
        body = py_float(a);
    } else if (type == '%') {
        body = c_float('f', sp.alt ? "#" : "", -1, sp.precision < 0 ? 6 : sp.precision, a * 100.0) + "%";
    } else if (type == 0 || type == 'n') {
        body = c_float('g', sp.alt ? "#" : "", -1, sp.precision < 0 ? 6 : std::max(sp.precision, 1), a);
        if (type == 0 && std::isfinite(a) && body.find_first_of(".e") == std::string::npos) body += ".0";
    } else {
        body = c_float(type, sp.alt ? "#" : "", -1, sp.precision < 0 ? 6 : sp.precision, a);
    }
    if (sp.grouping && std::isfinite(a)) {
        const auto end = body.find_first_not_of("0123456789");
        const std::string ip = body.substr(0, end);
        body = group_digits(ip, sp.grouping, 3) + (end == std::string::npos ? "" : body.substr(end));
    }
    return finish_number(sp, neg, body);
}

std::string format_value(const Val& v, std::string_view spec_text) {
    if (spec_text.empty()) return to_str(v);
    const Spec sp = parse_spec(spec_text);
    if (v.is_str()) {
        if (sp.type && sp.type != 's')
            throw TemplateRuntimeError(fmt::format("Unknown format code '{}' for object of type 'str'", sp.type));
        if (sp.sign != '-' || sp.alt || sp.grouping) throw TemplateRuntimeError("Sign not allowed in string format specifier");
        std::string s(v.as_str());
        if (sp.precision >= 0) s.resize(char_offset(s, static_cast<std::size_t>(sp.precision)));
        char align = sp.align ? sp.align : '<';
        std::string fill = sp.fill;
        if (!sp.align && sp.zero) fill = "0";
        if (align == '=') throw TemplateRuntimeError("'=' alignment not allowed in string format specifier");
        return pad_chars(std::move(s), sp.width, align, fill);
    }
    if (v.is_int() || v.is_bool()) {
        const char t = sp.type;
        if (t == 'e' || t == 'E' || t == 'f' || t == 'F' || t == 'g' || t == 'G' || t == '%')
            return format_float(sp, static_cast<double>(v.as_int()), t);
        if (sp.precision >= 0) throw TemplateRuntimeError("Precision not allowed in integer format specifier");
        const auto n = v.as_int();
        if (t == 'c') {
            std::string s;
            append_utf8(s, static_cast<char32_t>(n));
            return pad_chars(s, sp.width, sp.align ? sp.align : '<', sp.fill);
        }
        int base = 10;
        std::string prefix;
        if (t == 'x' || t == 'X') base = 16;
        else if (t == 'o') base = 8;
        else if (t == 'b') base = 2;
        else if (t && t != 'd' && t != 'n')
            throw TemplateRuntimeError(fmt::format("Unknown format code '{}' for object of type 'int'", t));
        if (sp.alt && base != 10) prefix = base == 16 ? (t == 'X' ? "0X" : "0x") : base == 8 ? "0o" : "0b";
        std::string digits = group_digits(digits_of(magnitude(n), base, t == 'X'), sp.grouping, base == 10 ? 3 : 4);
        return finish_number(sp, n < 0, prefix + digits);
    }
    if (v.is_float()) {
        const char t = sp.type;
        if (t && std::string_view("eEfFgGn%").find(t) == std::string_view::npos)
            throw TemplateRuntimeError(fmt::format("Unknown format code '{}' for object of type 'float'", t));
        return format_float(sp, v.as_float(), t);
    }
    if (v.is_undefined()) raise_undefined(v);
    throw TemplateRuntimeError(fmt::format("unsupported format string passed to {}.__format__", type_name(v)));
}

// How a format text and the fields nested in its specs number their arguments: one count for all of them.
struct FieldNumbering {
    std::size_t auto_index = 0;
    bool manual = false, automatic = false;
};

// A spec may hold fields of its own ("{:{}}"), and those none: a text of nested braces can neither
// recurse deeply nor be read again at every level.
void format_fields(Renderer& r, std::string_view f, const CallArgs& args, bool escape_fields, FieldNumbering& numbering,
                   int nesting_left, std::string& out) {
    if (nesting_left <= 0) throw TemplateRuntimeError("Max string recursion exceeded");
    auto& [auto_index, manual, automatic] = numbering;
    for (std::size_t i = 0; i < f.size(); ++i) {
        const char c = f[i];
        if (c == '}') {
            if (i + 1 < f.size() && f[i + 1] == '}') {
                out += '}';
                ++i;
                continue;
            }
            throw TemplateRuntimeError("Single '}' encountered in format string");
        }
        if (c != '{') {
            std::size_t end = i + 1; // formats are short: a plain loop beats a call
            while (end < f.size() && f[end] != '{' && f[end] != '}') ++end;
            out.append(f, i, end - i);
            i = end - 1;
            continue;
        }
        if (i + 1 < f.size() && f[i + 1] == '{') {
            out += '{';
            ++i;
            continue;
        }
        if (i + 1 < f.size() && f[i + 1] == '}' && !manual && auto_index < args.args.size()) {
            // `{}`, the usual field: the next argument as it prints
            const Val& value = args.args[auto_index++];
            automatic = true;
            ++i;
            if (escape_fields && !value.is_markup()) out += html_escape(to_str(value));
            else append_str(out, value);
            r.check_size(out.size());
            continue;
        }
        // a replacement field up to its matching '}'
        int depth = 1;
        std::size_t j = i + 1;
        while (j < f.size() && depth) {
            if (f[j] == '{') ++depth;
            else if (f[j] == '}') --depth;
            if (depth) ++j;
        }
        if (depth) throw TemplateRuntimeError("expected '}' before end of string");
        std::string_view field = f.substr(i + 1, j - i - 1);
        i = j;
        std::string_view spec;
        char conversion = 0;
        std::size_t k = 0;
        int bracket = 0;
        while (k < field.size()) {
            if (field[k] == '[') ++bracket;
            else if (field[k] == ']') --bracket;
            else if (!bracket && (field[k] == '!' || field[k] == ':')) break;
            ++k;
        }
        std::string_view name = field.substr(0, k);
        if (k < field.size() && field[k] == '!') {
            if (k + 1 >= field.size()) throw TemplateRuntimeError("end of string while looking for conversion specifier");
            conversion = field[k + 1];
            k += 2;
            if (k < field.size() && field[k] != ':') throw TemplateRuntimeError("expected ':' after conversion specifier");
        }
        if (k < field.size() && field[k] == ':') spec = field.substr(k + 1);
        // the argument
        std::size_t p = 0;
        while (p < name.size() && name[p] != '.' && name[p] != '[') ++p;
        const std::string_view first = name.substr(0, p);
        Val value;
        if (first.empty()) {
            if (manual) throw TemplateRuntimeError("cannot switch from manual field numbering to automatic field numbering");
            automatic = true;
            if (auto_index >= args.args.size())
                throw TemplateRuntimeError(fmt::format("Replacement index {} out of range for positional args tuple", auto_index));
            value = args.args[auto_index++];
        } else if (std::all_of(first.begin(), first.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
            if (automatic) throw TemplateRuntimeError("cannot switch from automatic field numbering to manual field numbering");
            manual = true;
            const auto idx = first.size() > 18 ? args.args.size() + 1 : std::stoull(std::string(first));
            if (idx >= args.args.size())
                throw TemplateRuntimeError(fmt::format("Replacement index {} out of range for positional args tuple", idx));
            value = args.args[idx];
        } else {
            bool found = false;
            for (const auto& [kname, kval] : args.kwargs)
                if (kname == first) {
                    value = kval;
                    found = true;
                }
            if (!found) throw TemplateRuntimeError(fmt::format("KeyError: {}", py_repr(first)));
        }
        while (p < name.size()) {
            if (name[p] == '.') {
                std::size_t q = ++p;
                while (q < name.size() && name[q] != '.' && name[q] != '[') ++q;
                value = r.getattr(value, name.substr(p, q - p));
                if (value.is_undefined()) raise_undefined(value);
                p = q;
            } else {
                const std::size_t q = name.find(']', p);
                if (q == std::string_view::npos) throw TemplateRuntimeError("Missing ']' in format string");
                const std::string_view key = name.substr(p + 1, q - p - 1);
                const bool digits = !key.empty() && key.size() < 19 &&
                                    std::all_of(key.begin(), key.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
                value = r.getitem(value, digits ? Val::integer(std::stoll(std::string(key))) : Val::str(std::string(key)));
                if (value.is_undefined()) raise_undefined(value);
                p = q + 1;
            }
        }
        if (conversion == 'r' || conversion == 'a') value = Val::str(repr(value));
        else if (conversion == 's') value = Val::str(to_str(value));
        else if (conversion) throw TemplateRuntimeError(fmt::format("Unknown conversion specifier {}", conversion));
        std::string spec_text(spec);
        if (spec_text.find('{') != std::string::npos) {
            std::string nested;
            format_fields(r, spec_text, args, false, numbering, nesting_left - 1, nested);
            spec_text = std::move(nested);
        }
        if (escape_fields && value.is_markup()) {
            if (!spec_text.empty()) throw TemplateRuntimeError("Unsupported format specification for Markup.");
            out += value.as_str();
        } else {
            if (!escape_fields && spec_text.empty() && value.is_str()) out += value.as_str(); // without a copy
            else out += escape_fields ? html_escape(format_value(value, spec_text)) : format_value(value, spec_text);
        }
        r.check_size(out.size());
    }
}

} // namespace

std::string brace_format(Renderer& r, std::string_view f, const CallArgs& args, bool escape_fields) {
    std::string out;
    out.reserve(f.size() + 32);
    brace_format_into(r, f, args, escape_fields, out);
    return out;
}

void brace_format_into(Renderer& r, std::string_view f, const CallArgs& args, bool escape_fields, std::string& out) {
    FieldNumbering numbering;
    format_fields(r, f, args, escape_fields, numbering, 2, out);
}

} // namespace qv::jinja
