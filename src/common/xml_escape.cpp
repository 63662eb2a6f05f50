#include "common/xml_escape.h"

#include "common/text.h"

namespace qv {

namespace {

//! XML 1.0 allows tab, LF, CR and the characters from U+0020 on, except U+FFFE and U+FFFF.
bool xml_allowed(char32_t c) {
    if (c < 0x20)
        return c == '\t' || c == '\n' || c == '\r';
    return c != 0xFFFE && c != 0xFFFF;
}

//! True for the ASCII bytes that pass unchanged.
bool plain_byte(unsigned char b) {
    return b >= 0x20 && b < 0x80 && b != '&' && b != '<' && b != '>' && b != '"' && b != '\'';
}

void append_ascii(std::string& out, char c) {
    switch (c) {
    case '&': out += "&amp;"; break;
    case '<': out += "&lt;"; break;
    case '>': out += "&gt;"; break;
    case '"': out += "&quot;"; break;
    case '\'': out += "&apos;"; break;
    default:
        if (xml_allowed(static_cast<unsigned char>(c)))
            out += c;
    }
}

//! The escaping of a text that holds something other than plain ASCII.
void append_escaped_slow(std::string& out, std::string_view text) {
    std::string repaired;
    if (!utf8_valid(text)) {
        repaired = utf8_encode(utf8_decode(text)); // stray bytes become U+FFFD
        text = repaired;
    }
    for (size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            append_ascii(out, text[i++]);
            continue;
        }
        const size_t len = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
        const std::string_view seq = text.substr(i, len);
        const std::u32string cp = utf8_decode(seq);
        if (cp.size() == 1 && xml_allowed(cp[0]))
            out += seq;
        i += seq.size();
    }
}

} // namespace

void append_escaped_xml(std::string& out, std::string_view item) {
    size_t i = 0;
    while (i < item.size() && plain_byte(static_cast<unsigned char>(item[i])))
        ++i;
    if (i == item.size()) {
        out += item;
        return;
    }
    out.append(item.data(), i);
    append_escaped_slow(out, item.substr(i));
}

std::string escaping_xml(std::string_view item) {
    std::string out;
    out.reserve(item.size() + 16);
    append_escaped_xml(out, item);
    return out;
}

} // namespace qv
