#include "common/xml_escape.h"

#include "common/text.h"

#include <algorithm>

namespace qv {

namespace {

//! XML 1.0 allows tab, LF, CR and the characters from U+0020 on, except U+FFFE and U+FFFF.
bool xml_allowed(char32_t c) {
    if (c < 0x20)
        return c == '\t' || c == '\n' || c == '\r';
    return c != 0xFFFE && c != 0xFFFF;
}

} // namespace

std::string escaping_xml(std::string_view item) {
    std::string text = replace_all(item, "&amp;", "&");
    if (!utf8_valid(text))
        text = utf8_encode(utf8_decode(text)); // stray bytes become U+FFFD
    std::string out;
    out.reserve(text.size() + 16);
    for (size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            const char c = text[i++];
            switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                if (xml_allowed(static_cast<char32_t>(byte)))
                    out += c;
            }
            continue;
        }
        const size_t len = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
        const std::string_view seq(text.data() + i, std::min(len, text.size() - i));
        const std::u32string cp = utf8_decode(seq);
        if (cp.size() == 1 && xml_allowed(cp[0]))
            out += seq;
        i += seq.size();
    }
    return out;
}

} // namespace qv
