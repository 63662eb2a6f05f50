#pragma once
// The reply to a DRILLTHROUGH statement: a flat rowset with an inline schema naming one element per column,
// then one row element per result row.
#include "common/result_table.h"
#include "mdx/drillthrough_column.h"

#include <string>
#include <string_view>
#include <vector>

namespace qv::render {

//! `name` as an XML element name: ASCII letters, digits, "." and "-" stay, "_" stays unless an "x" or "X"
//! follows it, and every other character (one Unicode code point) becomes "_x" + its code point in at least
//! four upper-case hexadecimal digits + "_". "[measures].[Store]" is "_x005B_measures_x005D_._x005B_Store_x005D_".
std::string encode_xml_name(std::string_view name);

//! The rowset reply: `reply_template` (the drill-through rowset template) with "{SchemaRows}" replaced by
//! one schema element per column and then "{Rows}" by the rows of `table`. Column i of `columns` describes
//! the table's i-th column and is named "[measures].[" + its name + "]". A numeric column's values are
//! written as typed doubles; every other value as its text, escaped. NULL cells, missing numbers and cells
//! beyond a row's end are left out. Throws std::runtime_error for a value of a numeric column that is no
//! number (a date, a text that does not read as one).
std::string drillthrough_response(const std::vector<DrillthroughColumn>& columns, const ResultTable& table,
                                  std::string_view reply_template);

} // namespace qv::render
