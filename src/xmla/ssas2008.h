#pragma once
// The engine object: one per XMLA request. It holds the request's state (connector, session record, user,
// settings, the cube definition once loaded) and carries, as members, the work of the front end: the
// envelope and session commands, error replies and escaping, the session-cached catalog metadata and the
// Discover rowsets. Statement translation, SQL assembly and result rendering add their own members in
// their own source files.
#include "cache/cache.h"
#include "common/issue.h"
#include "common/value.h"
#include "connectors/connector.h"
#include "definitions/cube_model.h"
#include "mdx/axes_fields.h"
#include "mdx/statement_translation.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qv {

class SSAS2008 {
public:
    //! `store` is the session store the request's records live in; nullptr means the process's store.
    SSAS2008(std::unique_ptr<DbConnector> db, CacheApp cache_app, std::string user_name, Value user_groups,
             Value app_config, SqliteCacheBase* store = nullptr);

    //! The reply to one request text (as the request entry normalised it), or none when the request holds
    //! nothing we answer. Every failure inside becomes an XMLA error reply, except a ConnectionError of the
    //! connector, which the request entry answers.
    std::optional<std::string> get_response(const std::string& request_data);

    // --- error replies and escaping (ssas2008.cpp) ---------------------------------------------------------
    //! The error reply listing the cube script's issues with their line numbers.
    std::string _definition_syntax_error(const std::vector<Issue>& syntax_problem_list) const;
    //! `item` escaped for XML text and attribute values, every character once (a text holding "&amp;" reaches
    //! the client as that text); characters XML 1.0 forbids are dropped.
    static std::string _escaping_xml(std::string_view item);
    //! `item` for use inside a single-quoted SQL literal of this engine (quotes doubled, and backslashes
    //! escaped on engines whose literals honour them).
    std::string escaping_sql(std::string_view item) const;
    //! The reply template `number_file`; throws for a number without one.
    static const std::string& _get_xml_template(int number_file);
    //! The error reply carrying `message` (escaped here).
    static std::string error_reply(std::string_view message);

    // --- session-cached catalog metadata (ssas2008_metadata.cpp) ------------------------------------------
    Value get_database_list();
    //! The cube names of `database`; a non-empty text `table_name` is returned alone, unchecked. A
    //! `table_name` that is no text (an empty CUBE_NAME restriction) fails.
    Value get_tables_list(const std::string& database, const Value& table_name = "");
    //! The entries of the cube's field list under `field_type` ("dimension" or "measure"); valid for the
    //! life of this object, which reads each field list once.
    const Value& get_field_list(const std::string& database, const std::string& table_name,
                                const std::string& field_type);
    //! An independent copy of the cube's definition; sets `cube_name`.
    Value get_cube_definition(const std::string& catalog, const std::string& olap);
    //! Loads the cube's definition with its typed view into `cube_definition` (from the session record,
    //! or from the connector the first time) and returns it; sets `cube_name`.
    const CubeModel& load_cube_definition(const std::string& catalog, const std::string& olap);

    // --- statement translation (ssas2008_mdx.cpp) ----------------------------------------------------------
    //! The translation of one MDX statement on the loaded cube (`cube_definition`, which must be set): the
    //! SQL text or a refusal, the axis description and the drill-down map (see mdx::Translation). `catalog`
    //! names the request in the debug log.
    mdx::Translation _mdx2sql(const std::string& mdx_text, const std::string& catalog);

    // --- Execute (ssas2008_execute.cpp) --------------------------------------------------------------------
    //! The reply-cache key of `statement` on `catalog`, under which the session record keeps its reply.
    static std::string reply_cache_key(std::string_view catalog, std::string_view statement);
    //! The largest reply a record keeps. A Show Details of a million rows is hundreds of megabytes that the
    //! store would write once and rarely read again, so a reply above this is answered and not kept.
    static constexpr std::size_t kKeptReplyLimit = std::size_t{64} << 20;
    //! Keeps `reply` in the record under reply_cache_key, when it is at most `kept_reply_limit` bytes, and
    //! hands it back; a reply of megabytes is not copied on the way.
    std::string keep_reply(std::string_view catalog, std::string_view statement, std::string reply);
    //! The error reply to translation's refusal `sql_text` ("not support", or "collaps_not_support" with or
    //! without "|" and the name of the element); none for any other text.
    static std::optional<std::string> translation_refusal(std::string_view sql_text);
    //! The reply to `statement`, translated on the loaded cube (`cube_definition`, which must be set) into
    //! `sql_text` with its axis description and drill-down map: a refusal of translation, or the query run
    //! under a query id kept in `running_query_id` (so a Cancel can stop it) and its result written as a
    //! data set, which the record keeps under reply_cache_key. A failing query is answered with its text
    //! (and dumped); a result of MAX_ROWS rows or more is refused. Only data sets are cached.
    std::string statement_reply(const std::string& statement, const std::string& catalog,
                                const std::string& sql_text, const AxesFields& axes, const Value& filter_drilldown);

    // --- drill-through (ssas2008_drillthrough.cpp) ---------------------------------------------------------
    //! The reply to a DRILLTHROUGH statement on the loaded cube (`cube_definition`, which must be set): the
    //! record's kept reply for the same catalog and statement, else the detail query run under a query id
    //! in `running_query_id` and its rows as a flat rowset, which the record keeps under reply_cache_key.
    //! A statement without a detail query, a failing query and a missing WRITE_LOG setting are answered
    //! with an error reply (a failing query also dumped), which is never kept.
    std::string _drillthrough(const std::string& statement, const std::string& catalog);

    //! The indentation unit of generated SQL.
    static constexpr std::string_view _IND = "    ";

    std::unique_ptr<DbConnector> _db;
    CacheApp cache_app;
    //! The cube the request works on: its stored definition and typed view; none until a cube is loaded.
    std::optional<CubeModel> cube_definition;
    std::optional<std::string> cube_name;
    std::string user_name;
    Value user_groups;
    Value app_config;
    bool convert_fields_to_string = true;
    //! The bound of keep_reply (kKeptReplyLimit; tests lower it rather than build huge replies).
    std::size_t kept_reply_limit = kKeptReplyLimit;

    //! The catalog and cube the request has named so far; the generic failure path loads that cube.
    std::optional<std::string> catalog;
    std::optional<std::string> olap;
    //! Today's local date ("%Y-%m-%d"), taken once when the envelope is read.
    std::string date_modified;

    //! Sources of the local date and of new session ids; tests replace them to make replies repeatable.
    std::function<std::string()> today;
    std::function<std::string()> make_session_id;

private:
    std::optional<std::string> answer(const std::string& request_data);
    std::string generic_failure(const std::string& text);
    std::string begin_session();
    CacheApp open_record(const std::string& session_id) const;

    // --- Discover (ssas2008_discover.cpp) ------------------------------------------------------------------
    std::optional<std::string> discover(const Value& discover, const std::string& request_data);
    std::optional<std::string> discover_properties(const Value& discover, const std::string& request_data);
    std::string catalogs_rowset();
    std::string cubes_rowset(const Value& discover);
    std::string dimensions_rowset(const Value& discover);
    std::string hierarchies_rowset(const Value& discover);
    std::string levels_rowset(const Value& discover);
    std::string measures_rowset(const Value& discover);
    std::string measure_group_rowset(const Value& discover, int template_number);
    std::string tables_rowset(const Value& discover);
    //! MDSCHEMA_MEMBERS; answered once member lookups exist.
    std::optional<std::string> members_rowset(const Value& discover);

    // --- Execute (ssas2008_execute.cpp) --------------------------------------------------------------------
    //! An Execute whose Command holds a Cancel or a Statement.
    std::optional<std::string> execute_command(const Value& execute);
    //! A Cancel: the query running for this record, if any, is cancelled where the engine can.
    std::string cancel();
    //! A statement that is not answered from the record: translated, then answered by statement_reply.
    std::string translate_and_answer(const std::string& statement, const std::string& catalog);
    //! Runs `sql_text` into `table`; the SQL failure reply when the query fails.
    std::optional<std::string> run_query(ResultTable& table, const std::string& sql_text, const std::string& catalog);

    SqliteCacheBase* store_;
    //! Field lists this request has read, by their record key.
    std::unordered_map<std::string, Value> field_lists_;
};

} // namespace qv
