#pragma once
// Statement translation: one MDX SELECT statement, read as text, becomes its axis description, its drill-down
// map and the query parts that SQL assembly turns into one SQL query; or one of the refusals the front end
// answers with an error reply.
//
// Statements are never parsed. The text is cut at " ON COLUMNS ", " ON ROWS " and " WHERE " (case-sensitive,
// blank-delimited, as Excel writes them) and Excel's idioms are recognised by fixed texts: the member search
// ("[Measures].cChildren", "FilteredMembers As", "InStr(1,"), the named-set query ("strtomember", "XL_PT0"),
// exclusion sets ("-{...}") and AllMembers sets.
#include "common/value.h"
#include "mdx/axes_fields.h"
#include "mdx/mdx_text.h"
#include "sql/query_parts.h"

#include <functional>
#include <string>
#include <string_view>

namespace qv {
class CubeModel;
class SqlDialect;
} // namespace qv

namespace qv::mdx {

//! The refusal the front end answers with "Sorry, functionality is not supported, but will be available
//! soon.".
inline constexpr std::string_view kNotSupported = "not support";
//! The start of SQL assembly's refusal of a collapse it cannot serve ("collaps_not_support|" + level name),
//! which translation passes on unchanged.
inline constexpr std::string_view kCollapseNotSupported = "collaps_not_support";

//! The settings translation reads.
struct TranslationSettings {
    //! WRITE_LOG: the request and statement banners at DEBUG level.
    bool write_log = false;
    //! CONVERT_FIELDS_TO_STRING: level expressions are compared and shown as texts (see sql_part).
    bool convert_fields_to_string = true;
    //! The work allowance of the statement's reading, translation and assembly (not a settings key).
    size_t work_limit = WorkBudget::kLimit;
};

//! SQL assembly as translation reaches it: the SQL text of the query parts, or a text that begins with
//! kCollapseNotSupported. It may add entries to the parts' select map.
using SqlFromParts = std::function<std::string(QueryParts&)>;

//! What translation gives the front end.
struct Translation {
    //! One of: the SQL text to run; kNotSupported; a text that begins with kCollapseNotSupported; or
    //! "SELECT   'All' as " + a level name, the one-row answer to Excel's "(All)" member list (also run).
    std::string text;
    //! The axis description. Its measure keys name the measure columns of the SQL's result.
    AxesFields axes_fields;
    //! The drill-down map (level key of each drilled member -> its key tuples); empty unless `text` is the
    //! SQL of sql_from_parts or of the named-set query.
    Value filter_drilldown = Value::object();
};

//! Translates `mdx_text`, a statement on `cube` (the request's cube, as the user may see it), for the engine
//! that speaks `dialect`. `catalog` only names the request in the debug banner. `sql_from_parts` is called at
//! most once, unless translation refuses or answers the statement itself earlier.
//!
//! Every literal built from the statement (member keys, member names, the search text) is written with the
//! dialect's quote_literal; the member search matches the typed text itself, "%" and "_" included. The MDX
//! strings Excel writes (the typed search text, the member names of the named-set query) are read as the text
//! they stand for: a doubled single or double quote is one quote. The typed text is read before anything
//! else, and no scan of the statement sees it.
//!
//! Throws OlapError for a statement over the size cap, too complex to read or whose reading, translation and
//! assembly spend more than `settings.work_limit` (work_budget_spent), and std::runtime_error for a
//! statement that names what the cube does not have (an unknown level, hierarchy or measure, a member with
//! too many keys) or a member search without its set of filtered members.
Translation translate_statement(std::string_view mdx_text, std::string_view catalog, const CubeModel& cube,
                                const SqlDialect& dialect, const TranslationSettings& settings,
                                const SqlFromParts& sql_from_parts);

} // namespace qv::mdx
