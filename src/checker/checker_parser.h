#pragma once
// The checker's own reading of a cube script: one pass over the lines into the cube block, source blocks,
// role blocks and free SQL lines. Independent of the definition store's reading; it never rejects a script.
#include "checker/checker_model.h"

#include <string_view>

namespace qv {

ParseResult parse(std::string_view text);

} // namespace qv
