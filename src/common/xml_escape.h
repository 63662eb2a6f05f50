#pragma once
#include <string>
#include <string_view>

namespace qv {

//! Escapes a name or value for an XMLA reply: an "&amp;" already in the text is read as "&" first, so it is
//! not escaped twice; then & < > " ' become entities. Characters that XML 1.0 forbids are dropped and
//! invalid UTF-8 becomes U+FFFD, so a reply stays well-formed whatever the data holds.
std::string escaping_xml(std::string_view item);

} // namespace qv
