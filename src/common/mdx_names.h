#pragma once
// Names between the brackets of an MDX identifier, "[...]": a "]" of the name is written doubled, "]]", and
// read back as one. Member unique names carry their keys this way (".&[a]]b]" is the key "a]b").
#include "common/text.h"

#include <string>
#include <string_view>

namespace qv {

//! `name` as it is written inside "[...]": every "]" doubled.
inline std::string bracket_quoted(std::string_view name) { return replace_all(name, "]", "]]"); }

//! The name that the inside of "[...]" writes: every "]]" read as one "]".
inline std::string bracket_unquoted(std::string_view written) { return replace_all(written, "]]", "]"); }

} // namespace qv
