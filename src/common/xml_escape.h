#pragma once
#include <string>
#include <string_view>

namespace qv {

//! Escapes a name or value for an XMLA reply: & < > " ' become entities, each character exactly once, so a
//! client reads back the text as it was (a text holding "&amp;" is read as "&amp;"). Characters that XML 1.0
//! forbids are dropped and invalid UTF-8 becomes U+FFFD, so a reply stays well-formed whatever the data holds.
std::string escaping_xml(std::string_view item);

//! The same, appended to `out` (the reply writers' form: no temporary text).
void append_escaped_xml(std::string& out, std::string_view item);

} // namespace qv
