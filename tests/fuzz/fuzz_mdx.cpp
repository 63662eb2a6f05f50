// An MDX statement read and translated on the MDX tests' sample cube, for a user who sees all of it and one
// whose role restricts it, in the dialects of two engines, through real SQL assembly. Translation may refuse
// a statement (a refusal text, OlapError or another runtime_error, or the dialect's invalid_argument for a
// literal its engine cannot hold, such as a NUL on PostgreSQL); it may not fail any other way.
#include "connectors/connector_clickhouse.h"
#include "connectors/connector_greenplum.h"
#include "definitions/cube_model.h"
#include "definitions/db_methods.h"
#include "fuzz_target.h"
#include "mdx/statement_translation.h"
#include "sql/sql_assembly.h"

#include <memory>

namespace {

using qv::Value;

struct World {
    std::string script = qv::fuzz::read_fixture("mdx/sales_cube.sql");
    qv::CubeModel analysts{qv::DB_METHODS().get_cube_definition(script, "ann", Value::array({"analysts"}))};
    qv::CubeModel managers{qv::DB_METHODS().get_cube_definition(script, "max", Value::array({"managers"}))};
    qv::GreenplumDialect greenplum;
    qv::ClickHouseDialect clickhouse;
};

World& world() {
    static World w;
    return w;
}

void translate(std::string_view statement, const qv::CubeModel& cube, const qv::SqlDialect& dialect,
               bool as_text) {
    qv::AssemblySettings settings;
    settings.convert_fields_to_string = as_text;
    qv::AssemblyRequest request{.cube = cube,
                                .dialect = dialect,
                                .cube_name = "Sales",
                                .user_name = "ann",
                                .user_groups = {"analysts"},
                                .settings = settings,
                                .now = std::nullopt};
    try {
        (void)qv::mdx::translate_statement(statement, "shop", cube, dialect,
                                           {.write_log = false, .convert_fields_to_string = as_text},
                                           [&request](qv::QueryParts& parts) {
                                               return qv::sql_from_parts(request, parts);
                                           });
    } catch (const std::runtime_error&) {
    } catch (const std::invalid_argument&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    World& w = world();
    const std::string_view statement = qv::fuzz::as_text(data, size);
    translate(statement, w.analysts, w.greenplum, true);
    translate(statement, w.managers, w.clickhouse, false);
    return 0;
}
