#pragma once
// SQL assembly: the one SQL query of an MDX statement, built from the query parts that statement
// translation hands over, with the cube script's templates (calculated fields, source templates, the cube
// template) rendered over the render context.
//
// Statement translation reaches it through a callback `std::function<std::string(QueryParts&)>` that the
// front end binds to one request's AssemblyRequest:
//
//     auto assemble = [&](QueryParts& parts) { return sql_from_parts(request, parts); };
#include "common/value.h"
#include "sql/query_parts.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace qv {

class CubeModel;
class SqlDialect;

//! The settings SQL assembly reads.
struct AssemblySettings {
    //! CONVERT_FIELDS_TO_STRING: level values are already text (true when the setting is missing).
    bool convert_fields_to_string = true;
    //! MAX_ROWS: the row limit of a grouped query is this times 1.1. Only a grouped query with group
    //! items needs it; it fails when it is missing or not a number.
    std::optional<double> max_rows;
    //! WRITE_LOG: the full context dump file and the template diffs in the debug log.
    bool write_log = false;

    //! Reads the three settings from the application settings.
    static AssemblySettings from_config(const Value& app_config);
};

//! What SQL assembly reads of the request. The references must outlive the call.
struct AssemblyRequest {
    //! The cube the statement is on (the user's definition, roles applied). Assembly never changes it:
    //! the join clauses it rewrites for one statement live in the call.
    const CubeModel& cube;
    //! The configured engine's SQL dialect.
    const SqlDialect& dialect;
    //! The cube's name: the label of the render context in templates and in the log.
    std::string cube_name{};
    std::string user_name{};
    std::vector<std::string> user_groups{};
    AssemblySettings settings{};
    //! The moment `context.now` shows; the local time of the call when none.
    std::optional<std::chrono::system_clock::time_point> now{};
};

//! Builds the SQL text of one statement from its query parts. Returns:
//!  - the SQL text, or what the cube template makes of it;
//!  - the empty text when the statement selects nothing (the cube template is then not rendered);
//!  - "collaps_not_support|" and a level name when a collapsed level cannot be served.
//! Adds to `parts.sql_text_select` the measures that selected calculated fields need and the statement
//! does not select itself. Throws OlapError for a template that fails and for a statement whose measures
//! cannot be restricted by the user's access filters; other failures (a level key the cube does not know,
//! a join clause that cannot be rewritten) throw std::runtime_error.
std::string sql_from_parts(const AssemblyRequest& request, QueryParts& parts);

} // namespace qv
