// Statement translation on the engine object: the request's cube, dialect and settings, with SQL assembly
// bound to the same request.
#include "sql/sql_assembly.h"
#include "xmla/ssas2008.h"

#include <stdexcept>

namespace qv {

// Hands an MDX statement to the translator together with the loaded cube, the connector's dialect
// and the configured settings. The translator gets a callback that assembles SQL from query parts
// with the request built here. A cube must be loaded first, or the call throws.
mdx::Translation SSAS2008::_mdx2sql(const std::string& mdx_text, const std::string& catalog) {
    if (!cube_definition) throw std::logic_error("statement translation needs the statement's cube");
    const SqlDialect& dialect = _db->dialect();
    const mdx::TranslationSettings settings{
        .write_log = truthy(get_or_none(app_config, "WRITE_LOG")),
        .convert_fields_to_string = convert_fields_to_string,
    };
    AssemblyRequest request{.cube = *cube_definition,
                            .dialect = dialect,
                            .cube_name = cube_name.value_or(""),
                            .user_name = user_name,
                            .user_groups = {},
                            .settings = AssemblySettings::from_config(app_config),
                            .now = std::nullopt};
    // Groups that are not an array leave the list empty, and entries that are not strings are
    // skipped.
    if (user_groups.is_array())
        for (const auto& group : user_groups)
            if (group.is_string()) request.user_groups.push_back(group.get<std::string>());
    return mdx::translate_statement(mdx_text, catalog, *cube_definition, dialect, settings,
                                    [&request](QueryParts& parts) { return sql_from_parts(request, parts); });
}

} // namespace qv
