/*
 * Keeps the ordered table of rules and runs it over a script. make_default_registry() fills a
 * CheckRegistry through its Registrar, and CHECKS() holds one such table for the whole process.
 * check() passes that table to run_checks(), which parses the text once, builds the alias map from
 * the parse and hands both to each enabled rule. Registration order is therefore also the order in
 * which issues come out.
 */
#include "checker/check_registry.h"

#include "checker/checker_parser.h"
#include "checker/rules.h"
#include "checker/syntax_checker.h"

namespace qv {

Issue make_issue(std::string_view severity, std::string_view check_id, std::string message,
                 std::optional<long long> line, std::optional<std::string> section) {
    // The two views are copied into strings here, so a caller may pass text that does not outlive
    // the call.
    return Issue{std::string(severity), std::string(check_id), std::move(message), line, std::move(section)};
}

// The set decides whether the alias is new and the vector keeps insertion order; appending only
// after a successful insert keeps the two in step.
void AliasMap::add(const std::string& alias, const std::string& section) {
    if (keys_.insert(alias).second) items_.emplace_back(alias, section);
}

bool AliasMap::contains(const std::string& alias) const { return keys_.count(alias) > 0; }

// The rule is copied into the entry, which leaves `fn` intact to be returned to the caller.
RuleFn CheckRegistry::Registrar::operator()(RuleFn fn) const {
    registry_.store(CheckInfo{check_id_, description_, fn, enabled_by_default_});
    return fn;
}

// Replaces in place rather than erasing and appending, because an entry's position fixes where its
// issues appear in the result of run_checks().
void CheckRegistry::store(CheckInfo info) {
    for (auto& e : entries_) {
        if (e.check_id == info.check_id) {
            e = std::move(info);
            return;
        }
    }
    entries_.push_back(std::move(info));
}

// Scans linearly and gives nullptr for an unknown id. The pointer refers into the entries vector,
// so a later store() that adds a rule may invalidate it.
const CheckInfo* CheckRegistry::find(const std::string& check_id) const {
    for (const auto& e : entries_)
        if (e.check_id == check_id) return &e;
    return nullptr;
}

CheckRegistry make_default_registry() {
    CheckRegistry r;
    // The Registrar holds a reference to `r`, but it is a temporary used up within this statement,
    // so it never outlives the registry being built.
    const auto reg = [&r](const char* id, const char* description, RuleFn fn) {
        r.register_check(id, description)(std::move(fn));
    };
    reg("CHK_CUBE_PRESENT", "Наличие --olap_cube при использовании --olap_calculated_fields или --olap_jinja",
        chk_cube_present);
    reg("CHK_SOURCE_NAME_UNIQUE", "Уникальность имён --olap_source в пределах куба", chk_source_name_unique);
    reg("CHK_SOURCE_TYPE", "Наличие --olap_measures или --olap_dimensions в каждом --olap_source", chk_source_type);
    reg("CHK_SOURCE_SELECT", "Наличие SELECT в каждом --olap_source", chk_source_select);
    reg("CHK_SOURCE_FROM", "Наличие FROM в каждом --olap_source", chk_source_from);
    reg("CHK_SOURCE_FIELDS", "Наличие хотя бы одного поля в каждом --olap_source", chk_source_fields);
    reg("CHK_BLOCK_ORDER",
        "--olap_cube стоит до первого --olap_source, --olap_drillthrough — до --olap_measures/--olap_dimensions",
        chk_block_order);
    reg("CHK_ALIAS_PRESENT", "Каждое поле источника имеет конструкцию AS alias", chk_alias_present);
    reg("CHK_CALC_ALIAS_PRESENT", "Каждое calculated field в --olap_cube имеет AS alias", chk_calc_alias_present);
    reg("CHK_ALIAS_UNIQUE", "Все алиасы полей уникальны в пределах всего куба", chk_alias_unique);
    reg("CHK_TRANSLATION_PRESENT", "Каждое поле имеет аннотацию --translation", chk_translation_present);
    reg("CHK_TRANSLATION_VALUE", "Значение --translation не пустое и обёрнуто в бэктики", chk_translation_value);
    reg("CHK_FORMAT_VALUE", "Значение --format обёрнуто в бэктики и содержит символы # или 0", chk_format_value);
    reg("CHK_HIERARCHY_IN_MEASURES", "--hierarchy недопустима в группе мер (--olap_measures)",
        chk_hierarchy_in_measures);
    reg("CHK_HIERARCHY_VALUE", "Значение --hierarchy обёрнуто в бэктики", chk_hierarchy_value);
    reg("CHK_HIERARCHY_UNIQUE_SRC", "Иерархия с одним именем определена только в одном источнике измерений",
        chk_hierarchy_unique_src);
    reg("CHK_RELATIONSHIP_VALUE", "Значение --relationship в бэктиках и из допустимого списка",
        chk_relationship_value);
    reg("CHK_JOIN_TYPE", "Допустим только LEFT JOIN; INNER/RIGHT/FULL/CROSS/JOIN без модификатора — ошибка",
        chk_join_type);
    reg("CHK_AGGREGATION", "Группа мер (--olap_measures) содержит хотя бы одну агрегатную функцию", chk_aggregation);
    reg("CHK_MEASURE_ALIAS_FORMAT", "Алиас меры соответствует формату <source>_<aggregate>_<field>",
        chk_measure_alias_format);
    reg("CHK_DIMENSION_ALIAS_FORMAT", "Алиас измерения соответствует формату <source>_<field>",
        chk_dimension_alias_format);
    reg("CHK_ROLE_GROUPS", "Каждый --olap_user_role имеет хотя бы одну группу --olap_user_groups", chk_role_groups);
    reg("CHK_ROLE_ALIAS_EXISTS", "Алиасы в --olap_*_visible существуют в кубе", chk_role_alias_exists);
    reg("CHK_ROLE_FILTERS", "Строки --olap_access_filters читаются однозначно: alias in ('значение', ...)",
        chk_role_filters);
    reg("CHK_JINJA_EMPTY", "Блок --olap_jinja не пустой", chk_jinja_empty);
    reg("CHK_JINJA_SYNTAX", "Блок --olap_jinja содержит конструкции {{ }} или {% %}", chk_jinja_syntax);
    // The parser is obtained while the registry is being built and bound into the rule, so later
    // runs of the same registry reuse that choice; the renderer and the SQL rule below work
    // likewise.
    reg("CHK_JINJA_REPLACE_FUNCS", "SQL-выражение в replace() внутри Jinja-блока проверяется через sqlglot",
        chk_jinja_replace_funcs_with(available_sql_parser()));
    reg("CHK_JINJA_REQUEST_VALUES",
        "Значения запроса (context.request.filter_values) пишутся в SQL только через | sql_literal",
        chk_jinja_request_values);
    reg("CHK_CALC_JINJA_RENDER", "Вычисляемое поле с Jinja рендерится на дефолт-контексте без ошибок",
        chk_calc_jinja_render_with(available_calc_renderer()));
    reg("CHK_SQL_SQLGLOT", "SQL синтаксис проверяется через sqlglot (диалект ClickHouse)",
        chk_sql_sqlglot_with(available_sql_parser()));
    return r;
}

const CheckRegistry& CHECKS() {
    // A function-local static is initialised once even when several threads make the first call
    // together, and being const it can then be read without a lock.
    static const CheckRegistry registry = make_default_registry();
    return registry;
}

// Calculated fields go in first, so they win a clash: if the cube and source "sales" both define
// "total", the map keeps "total" under "--olap_cube" and drops the later one. Rules that look for
// duplicates must therefore read the parsed fields, not this map.
AliasMap _build_all_aliases(const std::optional<OlapCube>& cube, const std::vector<OlapSource>& sources) {
    AliasMap map;
    if (cube)
        for (const auto& f : cube->calc_fields) map.add(f.alias, "--olap_cube");
    for (const auto& src : sources)
        for (const auto& c : src.columns) map.add(c.alias, src.name);
    return map;
}

std::vector<Issue> run_checks(const CheckRegistry& registry, const std::string& text,
                              const std::set<std::string>& disabled) {
    const ParseResult parsed = parse(text);
    // Built before the loop because every rule receives the same complete map, whatever its place
    // in the order.
    const AliasMap all_aliases = _build_all_aliases(parsed.cube, parsed.sources);
    std::vector<Issue> issues;
    for (const CheckInfo& info : registry.entries()) {
        // An id in `disabled` that matches no rule has no effect.
        if (disabled.count(info.check_id)) continue;
        std::vector<Issue> found = info.fn(parsed.cube, parsed.sources, parsed.roles, parsed.cte_lines, all_aliases);
        // `found` is local to this pass, so its issues are moved out instead of copying their
        // strings.
        issues.insert(issues.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
    }
    return issues;
}

std::vector<Issue> check(const std::string& text, const std::set<std::string>& disabled) {
    return run_checks(CHECKS(), text, disabled);
}

} // namespace qv
