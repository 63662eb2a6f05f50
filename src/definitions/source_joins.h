#pragma once
// The LEFT JOINs of the source blocks: typed links between sources, and the part-source joins that stay
// inside their own source's query.
#include "common/value.h"

#include <string>
#include <string_view>
#include <vector>

namespace qv {

//! Fills `joins`, `tables_joins` and every source's `parts` of `definition`, whose `sources` are read
//! already. `source_blocks[i]` is the text of source block i + 1 (normalised, template included).
void read_source_joins(const std::vector<std::string>& source_blocks, Value& definition);

//! True when `join_text` names the source table text `table` exactly as written, neither preceded nor
//! followed directly by a word character: the test of whether a join reaches a source.
bool names_table(std::string_view join_text, std::string_view table);

//! The relationship of one join piece: "regular", "many-to-many", "one-table", "constantly" or "part-source".
std::string join_type(std::string_view piece);

} // namespace qv
