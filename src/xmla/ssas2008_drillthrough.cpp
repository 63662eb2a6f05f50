// DRILLTHROUGH statements: the detail rows behind a cell, as a flat rowset. The record keeps each reply
// under the same key as a data set's (catalog and statement), so a repeated Show Details runs no query.
#include "common/errors.h"
#include "common/log.h"
#include "mdx/drillthrough.h"
#include "render/drillthrough_rowset.h"
#include "xmla/ssas2008.h"

#include <algorithm>
#include <stdexcept>

namespace qv {

namespace {

constexpr int kDrillthroughRowset = 86;

//! The row cap (MAX_ROWS, 1000000 when it is missing) and the filters' comparison form.
mdx::DrillthroughSettings drillthrough_settings(const Value& app_config, bool convert_fields_to_string) {
    mdx::DrillthroughSettings settings{.convert_fields_to_string = convert_fields_to_string};
    const Value& max_rows = get_or_none(app_config, "MAX_ROWS");
    if (max_rows.is_number_integer())
        settings.max_rows = max_rows.get<std::int64_t>();
    else if (!max_rows.is_null())
        throw OlapError("The setting MAX_ROWS is not a whole number");
    return settings;
}

} // namespace

std::string SSAS2008::_drillthrough(const std::string& statement, const std::string& catalog) {
    if (!cube_definition) throw std::logic_error("a drill-through is answered on its loaded cube");
    if (Value cached = cache_app.get_cache(reply_cache_key(catalog, statement)); cached.is_string())
        return std::move(cached.get_ref<std::string&>());

    mdx::DrillthroughQuery query;
    try {
        query = mdx::drillthrough_query(*cube_definition, _db->dialect(), statement,
                                        drillthrough_settings(app_config, convert_fields_to_string));
    } catch (const OlapError& e) {
        return error_reply(e.what());
    }
    // The dumps of the query follow WRITE_LOG, which must be set.
    if (!app_config.is_object() || !app_config.contains("WRITE_LOG")) {
        logger().error("The setting WRITE_LOG is missing");
        return error_reply("The setting WRITE_LOG is missing");
    }

    // The table keeps no more rows than the LIMIT asks, whatever a template made of the query.
    ResultTable table(static_cast<std::size_t>(std::max<std::int64_t>(query.row_limit, 0)));
    if (auto failure = run_query(table, query.sql, catalog)) return std::move(*failure);
    return keep_reply(catalog, statement,
                      render::drillthrough_response(query.columns, table, _get_xml_template(kDrillthroughRowset)));
}

} // namespace qv
