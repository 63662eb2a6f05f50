#pragma once
// The checker's 30 rules. Each has the rule signature of checker_model.h, returns its issues in the order
// found and keeps nothing between calls. check_registry.cpp registers them in their fixed order.
#include "checker/checker_model.h"
#include "checker/sql_parser.h"

#include <string>

namespace qv {

#define QV_CHECKER_RULE(name)                                                                                \
    std::vector<Issue> name(const std::optional<OlapCube>& cube, const std::vector<OlapSource>& sources,     \
                            const std::vector<UserRole>& roles, const std::vector<std::string>& cte_lines,   \
                            const AliasMap& all_aliases)

// Block structure (rules_structure.cpp)
QV_CHECKER_RULE(chk_cube_present);
QV_CHECKER_RULE(chk_source_name_unique);
QV_CHECKER_RULE(chk_source_type);
QV_CHECKER_RULE(chk_source_select);
QV_CHECKER_RULE(chk_source_from);
QV_CHECKER_RULE(chk_source_fields);
QV_CHECKER_RULE(chk_block_order);
QV_CHECKER_RULE(chk_alias_present);
QV_CHECKER_RULE(chk_calc_alias_present);
QV_CHECKER_RULE(chk_role_groups);

// Field annotations and names (rules_fields.cpp)
QV_CHECKER_RULE(chk_alias_unique);
QV_CHECKER_RULE(chk_translation_present);
QV_CHECKER_RULE(chk_translation_value);
QV_CHECKER_RULE(chk_format_value);
QV_CHECKER_RULE(chk_hierarchy_in_measures);
QV_CHECKER_RULE(chk_hierarchy_value);
QV_CHECKER_RULE(chk_hierarchy_unique_src);
QV_CHECKER_RULE(chk_aggregation);
QV_CHECKER_RULE(chk_measure_alias_format);
QV_CHECKER_RULE(chk_dimension_alias_format);

// Joins (rules_joins.cpp)
QV_CHECKER_RULE(chk_relationship_value);
QV_CHECKER_RULE(chk_join_type);

// Roles (rules_roles.cpp)
QV_CHECKER_RULE(chk_role_alias_exists);
QV_CHECKER_RULE(chk_role_filters);

// Jinja blocks (rules_jinja.cpp)
QV_CHECKER_RULE(chk_jinja_empty);
QV_CHECKER_RULE(chk_jinja_syntax);
QV_CHECKER_RULE(chk_jinja_request_values);

#undef QV_CHECKER_RULE

//! CHK_JINJA_REPLACE_FUNCS and CHK_SQL_SQLGLOT over `parser` (nullptr: they report nothing, and so they do
//! for the rest of a run in which the parser stops answering).
RuleFn chk_jinja_replace_funcs_with(SqlParser* parser);
RuleFn chk_sql_sqlglot_with(SqlParser* parser);

//! The template engine as the calculated-field rule uses it.
class CalcFieldRenderer {
public:
    virtual ~CalcFieldRenderer() = default;
    //! Compiles and renders each template, in order, against one fresh default render context shared by
    //! the whole call, with `context` and the silent `dump` as its only values. Returns, per template, the
    //! engine's error text when compiling or rendering failed, else no value.
    virtual std::vector<std::optional<std::string>> render_all(const std::vector<std::string>& templates) const = 0;
};

//! The template engine the server renders calculated fields with; nullptr when none is built in.
const CalcFieldRenderer* available_calc_renderer();

//! CHK_CALC_JINJA_RENDER over `renderer` (nullptr: it reports nothing).
RuleFn chk_calc_jinja_render_with(const CalcFieldRenderer* renderer);

} // namespace qv
