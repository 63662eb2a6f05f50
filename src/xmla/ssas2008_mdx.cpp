// Statement translation on the engine object: the request's cube, dialect and settings.
#include "xmla/ssas2008.h"

#include <stdexcept>

namespace qv {

mdx::Translation SSAS2008::_mdx2sql(const std::string& mdx_text, const std::string& catalog) {
    if (!cube_definition) throw std::logic_error("statement translation needs the statement's cube");
    const mdx::TranslationSettings settings{
        .write_log = truthy(get_or_none(app_config, "WRITE_LOG")),
        .convert_fields_to_string = convert_fields_to_string,
    };
    const auto assemble = [](QueryParts&) -> std::string {
        throw std::logic_error("SQL assembly is not built yet");
    };
    return mdx::translate_statement(mdx_text, catalog, *cube_definition, _db->dialect(), settings, assemble);
}

} // namespace qv
