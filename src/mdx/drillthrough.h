#pragma once
// DRILLTHROUGH statements: the detail query behind a cell. From the statement's first measure, its member
// filters (the user's access filters included) and its row limit, one SELECT over the measure's source with
// the LEFT JOIN path to the sources it reads, passed through the source's and the cube's templates.
#include "definitions/cube_model.h"
#include "mdx/drillthrough_column.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {
class SqlDialect;
}

namespace qv::mdx {

//! The row limit of a detail query when the setting MAX_ROWS is missing.
inline constexpr std::int64_t kDefaultDrillthroughCap = 1000000;

//! The number of the statement's MAXROWS clause: "DRILLTHROUGH", white space, "MAXROWS", white space and
//! decimal digits at the statement's head (keywords in any letter case, leading white space allowed). None
//! when the statement has no such clause; a MAXROWS anywhere else (inside a member name) is not read. A
//! number too large for 64 bits reads as the largest one.
std::optional<std::uint64_t> drillthrough_maxrows(std::string_view statement);

//! The caption and level of a drill-through column token: the level under the token itself, else the level
//! of the field whose SQL alias the token names in any letter case; the level is none when neither exists
//! (the caption is then the token, or the alias's level key).
std::pair<std::string, const CubeLevel*> resolve_drillthrough_level(const CubeModel& cube, const std::string& token);

struct DrillthroughSettings {
    //! MAX_ROWS: the cap of the row limit.
    std::int64_t max_rows = kDefaultDrillthroughCap;
    //! CONVERT_FIELDS_TO_STRING: how the filter conditions compare levels with member keys.
    bool convert_fields_to_string = true;
};

struct DrillthroughQuery {
    std::string sql;
    std::vector<DrillthroughColumn> columns; //!< column i is the select item aliased dt_<i>
    std::int64_t row_limit = 0;              //!< the LIMIT of the query
};

//! The detail query of the DRILLTHROUGH statement `statement` on `cube`. Throws OlapError with a message for
//! the client: no measure of the cube in the statement, a calculated field or a measure without a source as
//! its first measure, no column that resolves, a column with no per-row form, a failing source or cube
//! template. Reading the statement throws as get_query_fields does.
DrillthroughQuery drillthrough_query(const CubeModel& cube, const SqlDialect& dialect, std::string_view statement,
                                     const DrillthroughSettings& settings);

} // namespace qv::mdx
