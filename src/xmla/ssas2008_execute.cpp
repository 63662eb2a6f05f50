// Execute: a Cancel, or one statement. A statement is a drill-through, a REFRESH CUBE, a statement whose
// reply the session record already holds, or an MDX statement that is translated to one SQL query, run on
// the engine and answered with the MDDataSet reply written from its result.
#include "common/crypto.h"
#include "common/errors.h"
#include "common/log.h"
#include "common/text.h"
#include "common/utils.h"
#include "mdx/query_fields.h"
#include "render/mddataset.h"
#include "xmla/request_xml.h"
#include "xmla/ssas2008.h"
#include "xmla/xml_templates.h"

#include <fmt/format.h>

#include <stdexcept>

namespace qv {

namespace {

constexpr std::string_view kNotSupportedMessage =
    "Sorry, functionality is not supported, but will be available soon.";
constexpr std::string_view kTooManyRowsMessage =
    "The table cannot be built, there are too many rows of data, it is recommended to apply filters.";
constexpr int kEmptyReply = 35;
constexpr int kDataSetReply = 69;
constexpr int kRefreshCubeReply = 71;

//! A value the request must give as a non-empty text.
std::string request_text(const Value& v, std::string_view what) {
    if (!v.is_string() || v.get_ref<const std::string&>().empty())
        throw std::invalid_argument(fmt::format("The {} of the request is empty", what));
    return v.get<std::string>();
}

bool is_drillthrough(std::string_view statement) {
    constexpr std::string_view kDrillthrough = "DRILLTHROUGH";
    const std::string_view text = lstrip(statement);
    // Upper-casing may change a character's length, so the whole text is compared, not its first bytes.
    return to_upper(text).starts_with(kDrillthrough);
}

} // namespace

std::optional<std::string> SSAS2008::execute_command(const Value& execute) {
    const Value& command = require_element(execute, "Command");
    if (find_element(command, "Cancel"))
        return cancel();

    const std::string statement = request_text(require_element(command, "Statement"), "statement");
    const Value& catalog_value =
        require_element(require_element(require_element(execute, "Properties"), "PropertyList"), "Catalog");
    catalog = request_text(catalog_value, "Catalog property");
    const Value cubes = mdx::get_query_fields(Value(), statement, "olap");
    if (cubes.empty())
        throw std::invalid_argument("The statement names no cube");
    olap = cubes.at(0).get<std::string>();
    load_cube_definition(*catalog, *olap);

    if (is_drillthrough(statement))
        return _drillthrough(statement, *catalog);
    if (statement.find("REFRESH CUBE") != std::string::npos) {
        cache_app.del_cache();
        return _get_xml_template(kRefreshCubeReply);
    }
    if (Value cached = cache_app.get_cache(reply_cache_key(*catalog, statement)); cached.is_string())
        return std::move(cached.get_ref<std::string&>());
    return translate_and_answer(statement, *catalog);
}

std::string SSAS2008::translate_and_answer(const std::string& statement, const std::string& catalog) {
    const mdx::Translation translation = _mdx2sql(statement, catalog);
    return statement_reply(statement, catalog, translation.text, translation.axes_fields,
                           translation.filter_drilldown);
}

std::string SSAS2008::cancel() {
    const Value running = cache_app.get_cache("running_query_id");
    if (running.is_string() && _db->supports_cancel())
        _db->cancel_request(running.get<std::string>());
    return _get_xml_template(kEmptyReply);
}

std::string SSAS2008::reply_cache_key(std::string_view catalog, std::string_view statement) {
    // The catalog is part of the key: one statement on same-named cubes of two catalogs has two replies.
    std::string keyed;
    keyed.reserve(catalog.size() + 1 + statement.size());
    keyed.append(catalog).append("\n").append(statement);
    return string_to_hash_sha1(keyed);
}

std::string SSAS2008::keep_reply(std::string_view catalog, std::string_view statement, std::string reply) {
    if (reply.size() > kept_reply_limit) {
        logger().info("A reply of {} bytes is answered and not kept: a record keeps replies of at most {} bytes",
                      reply.size(), kept_reply_limit);
        return reply;
    }
    Value stored(std::move(reply));
    cache_app.set_cache(reply_cache_key(catalog, statement), stored);
    return std::move(stored.get_ref<std::string&>());
}

std::optional<std::string> SSAS2008::translation_refusal(std::string_view sql_text) {
    if (sql_text == mdx::kNotSupported)
        return error_reply(kNotSupportedMessage);
    if (!sql_text.starts_with(mdx::kCollapseNotSupported))
        return std::nullopt;
    const size_t bar = sql_text.find('|');
    const std::string_view name = bar == std::string_view::npos ? std::string_view() : sql_text.substr(bar + 1);
    if (name.empty())
        return error_reply(
            "Cannot collapse this element: it belongs to a table that is not connected to the rest of the query.");
    return error_reply(fmt::format(
        "Cannot collapse {}: the element belongs to a table that is not connected to the rest of the query.", name));
}

std::string SSAS2008::statement_reply(const std::string& statement, const std::string& catalog,
                                      const std::string& sql_text, const AxesFields& axes,
                                      const Value& filter_drilldown) {
    if (auto refusal = translation_refusal(sql_text))
        return std::move(*refusal);
    if (!cube_definition || !cube_name)
        throw std::logic_error("a statement is answered on its loaded cube");
    const CubeModel& cube = *cube_definition;
    const Value& max_rows_setting = app_config.at("MAX_ROWS");
    const auto max_rows = max_rows_setting.get<std::int64_t>();
    // The table stops taking rows at the limit: a result that reaches it is refused whatever follows.
    ResultTable table(max_rows > 0 ? static_cast<size_t>(max_rows) : 0);
    if (auto failure = run_query(table, sql_text, catalog))
        return std::move(*failure);
    if (static_cast<std::int64_t>(table.row_count()) >= max_rows)
        return error_reply(kTooManyRowsMessage);
    render::rename_result_columns(table, cube);

    const auto dimensions = render::field_list_hierarchies(get_field_list(catalog, *cube_name, "dimension"));
    const Value& measures = get_field_list(catalog, *cube_name, "measure");
    const std::string first_measure = measures.empty() ? "" : measures.at(0).at(0).get<std::string>();
    const render::DataSet data{
        .table = table,
        .axes = axes,
        .filter_drilldown = filter_drilldown,
        .cube = cube,
        .cube_name = *cube_name,
        .dimensions = dimensions,
        .first_measure = first_measure,
        .calculated_members = statement.find("XL_PT") != std::string::npos,
    };
    return keep_reply(catalog, statement, render::write_dataset(data, _get_xml_template(kDataSetReply)));
}

std::optional<std::string> SSAS2008::run_query(ResultTable& table, const std::string& sql_text,
                                               const std::string& catalog) {
    const bool write_log_on = truthy(get_or_none(app_config, "WRITE_LOG"));
    bool running = false;
    try {
        write_log("sql", sql_text, write_log_on, "str", user_name);
        const std::string query_id = uuid4();
        cache_app.set_cache("running_query_id", query_id);
        running = true;
        _db->sql_request_into(table, sql_text, catalog, user_name, query_id);
        running = false;
        cache_app.set_cache("running_query_id", Value());
        if (write_log_on)
            logger().debug("===== RESULT (first 20 rows) =====\n{}\n", log_escape(table.preview(20, 40)));
        return std::nullopt;
    } catch (const ConnectionError&) {
        if (running)
            cache_app.set_cache("running_query_id", Value());
        throw; // answered as a connection failure, like every other use of the engine
    } catch (const std::exception& e) {
        if (running)
            cache_app.set_cache("running_query_id", Value());
        const std::string text = e.what();
        write_log("error_sql", text + "\n\n\n--SQL--\n\n" + sql_text, write_log_on, "str", user_name);
        logger().error("{}", log_escape(text));
        return error_reply(text);
    }
}

} // namespace qv
