// The render context that the cube script's templates see as `context`, the `dump` callable they get
// beside it, and the rendering of one template.
#include "common/log.h"
#include "jinja/jinja_context.h"
#include "jinja/template.h"
#include "sql/assembly.h"
#include "sql/dialect.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <ctime>

namespace qv::assembly {

namespace {

//! A copy of a map of records with the entry `from` of each record renamed `to`, in its place.
Value renamed(const Value& records, std::string_view from, std::string_view to, std::string_view drop = {}) {
    // Works on a new object, so the cube definition that `records` comes from stays unchanged. A
    // record that is not an object becomes an empty one and keeps its key.
    Value out = Value::object();
    // A value that is not an object gives an empty object, so templates can loop over the result
    // without checking it first.
    if (!records.is_object()) return out;
    for (auto it = records.begin(); it != records.end(); ++it) {
        Value record = Value::object();
        if (it->is_object())
            for (auto f = it->begin(); f != it->end(); ++f) {
                // `drop` is compared with the name before renaming. With from "table", to "sql"
                // and drop "table_name", {"table": "t1", "table_name": "x"} becomes {"sql": "t1"}.
                if (!drop.empty() && f.key() == drop) continue;
                record[f.key() == from ? std::string(to) : f.key()] = *f;
            }
        out[it.key()] = std::move(record);
    }
    return out;
}

Value optional_text(const std::optional<std::string>& t) { return t ? Value(*t) : Value(); }

//! A member key as text: texts as they are, other values in Python's text form.
std::string key_text(const Value& v) {
    if (v.is_string()) return v.get<std::string>();
    return jinja::to_str(jinja::Val::ref(v));
}

} // namespace

// Fills `context` from the cube, the query parts and the request, discarding what it held before.
// `render` only reads `context`, so this has to run first. The lists under "request" show the
// parts as they stand at the time of the call.
void Assembly::build_context() {
    context = Value::object();
    context_built = true;

    // cube
    Value fields = Value::object();
    Value translations = Value::object();
    for (const CubeLevel& l : cube.levels()) {
        Value field = Value::object();
        field["type"] = to_string(l.object_type);
        if (l.object_type == ObjectType::Dimension) {
            field["many_levels"] = l.many_levels;
            field["hierarchy"] = l.hierarchy;
            field["parent"] = lname(l.parent);
        }
        field["sql"] = l.level_sql;
        field["translation"] = l.key;
        if (l.object_type == ObjectType::Dimension) {
            // A dimension level without a child still gets the entry, with an empty value, so the
            // key is there on every dimension.
            field["child"] = l.child ? Value(lname(*l.child)) : Value();
            field["hierarchy_level_number"] = l.hierarchy_level_number;
        }
        // Calculated fields get no "table" entry at all, while a measure or dimension without a
        // table name gets an empty one.
        if (l.object_type != ObjectType::CalculatedField) field["table"] = optional_text(l.table_name);
        fields[l.level_name] = std::move(field);
        // The reverse of the "translation" entry: `fields` leads from level name to key, this map
        // from key to level name.
        translations[l.key] = l.level_name;
    }
    const Value& definition = cube.definition();
    Value tables_joins = Value::object();
    // Joins are nested one map deeper than tables, so `renamed` runs on each inner map instead of
    // on the whole.
    if (const Value& tj = get_or_none(definition, "tables_joins"); tj.is_object())
        for (auto it = tj.begin(); it != tj.end(); ++it) tables_joins[it.key()] = renamed(*it, "text", "sql");
    context["cube"] = {{"fields", std::move(fields)},
                       {"translations", std::move(translations)},
                       {"tables", renamed(get_or_none(definition, "tables"), "table", "sql", "table_name")},
                       {"tables_joins", std::move(tables_joins)}};

    // request
    Value measures = Value::array(), dimensions = Value::array(), calculated = Value::array();
    for (const auto& [key, item] : parts.sql_text_select) {
        // kChildren is an entry of the select and where maps that is not a level key, so it must
        // be skipped before the level lookup.
        if (key == kChildren) continue;
        const CubeLevel& l = level(key);
        switch (l.object_type) {
        case ObjectType::Measure: measures.push_back(l.level_name); break;
        case ObjectType::Dimension: dimensions.push_back(l.level_name); break;
        case ObjectType::CalculatedField: calculated.push_back(l.level_name); break;
        }
    }
    Value filters = Value::array();
    for (const auto& [key, condition] : parts.sql_text_where)
        if (key != kChildren) filters.push_back(lname(key));
    Value filter_values = Value::object();
    if (parts.filter_fields.is_object())
        for (auto it = parts.filter_fields.begin(); it != parts.filter_fields.end(); ++it) {
            Value texts = Value::array();
            const Value& list = *it;
            // "[All]" in first place stands for the whole list: ["[All]", "x"] gives just
            // ["[All]"].
            if (list.is_array() && !list.empty() && list[0] == "[All]") {
                texts.push_back("[All]");
            } else if (list.is_array()) {
                for (const Value& tuple : list) {
                    // A list entry is either a single key or a tuple of keys. A tuple is joined
                    // with blanks, so [2024, "Q1"] becomes "2024 Q1".
                    if (!tuple.is_array()) {
                        texts.push_back(key_text(tuple));
                        continue;
                    }
                    std::string text;
                    for (std::size_t i = 0; i < tuple.size(); ++i) {
                        if (i) text += ' ';
                        text += key_text(tuple[i]);
                    }
                    texts.push_back(std::move(text));
                }
            }
            // A filter whose value is not a list still gets its entry, with an empty array.
            filter_values[lname(it.key())] = std::move(texts);
        }
    Value axis0 = Value::array(), axis1 = Value::array();
    for (const std::string& k : parts.dimension_0) axis0.push_back(lname(k));
    for (const std::string& k : parts.dimension_1) axis1.push_back(lname(k));
    context["request"] = {{"measures", std::move(measures)},   {"dimensions", std::move(dimensions)},
                          {"calculated_fields", std::move(calculated)}, {"filters", std::move(filters)},
                          {"filter_values", std::move(filter_values)}, {"axis0", std::move(axis0)},
                          {"axis1", std::move(axis1)}};

    // Sets only the shape, with empty values: a template rendered before these are filled finds
    // the keys present but empty.
    context["sql"] = {{"sql_text", ""}, {"sources", Value::object()}, {"measures", Value::object()},
                      {"dimensions", Value::object()}};

    Value groups = Value::array();
    for (const std::string& g : request.user_groups) groups.push_back(g);
    // `name` is the plain text, `sql` the same name written as a literal of the request's dialect.
    context["user"] = {{"name", request.user_name},
                       {"groups", std::move(groups)},
                       {"sql", request.dialect.quote_literal(request.user_name)}};

    // The clock is read at most once, so all the entries below describe the same moment, even
    // around midnight or the end of a quarter.
    const std::time_t t = std::chrono::system_clock::to_time_t(request.now.value_or(std::chrono::system_clock::now()));
    std::tm local{};
    // Converts to the time zone of the process. localtime_r writes to the caller's buffer, where
    // localtime would share one between threads.
    localtime_r(&t, &local);
    // tm_year counts from 1900 and tm_mon from 0: November is 10, which gives month 11 and quarter
    // 10 / 3 + 1 = 4.
    context["now"] = {{"date", fmt::format("{:%Y-%m-%d}", local)},
                      {"datetime", fmt::format("{:%Y-%m-%d %H:%M:%S}", local)},
                      {"year", local.tm_year + 1900},
                      {"quarter", local.tm_mon / 3 + 1},
                      {"month", local.tm_mon + 1},
                      {"day", local.tm_mday}};
}

// Renders one template over the context as it stands. A null `sql_text` leaves that variable
// undefined in the template, which differs from passing an empty text.
std::string Assembly::render(std::string_view source, const std::string* sql_text) const {
    const Value& ctx = context;
    auto view = std::make_shared<ContextNS>(ctx, "context", request.cube_name);
    // Holds `context` by reference, so a dump shows its state at the moment of the call, and the
    // function must not outlive this Assembly.
    auto dump = jinja::make_function("dump", [&ctx](jinja::CallArgs& a) {
        jinja::check_args(a, "dump", 3, {"root", "depth", "mode"});
        std::optional<std::string> root;
        std::optional<std::int64_t> depth;
        std::string mode = "tree";
        // None and undefined count as not given, for `root` as for `depth`, so a template can skip
        // `root` and still pass a depth by position.
        if (const jinja::Val* v = jinja::arg(a, 0, "root"); v && !v->is_none() && !v->is_undefined())
            root = jinja::to_str(*v);
        if (const jinja::Val* v = jinja::arg(a, 1, "depth"); v && !v->is_none() && !v->is_undefined())
            depth = jinja::int_arg(*v, "depth");
        if (const jinja::Val* v = jinja::arg(a, 2, "mode")) mode = jinja::to_str(*v);
        const std::string text = dump_context(ctx, std::nullopt, mode, depth, root);
        logger().info("===== CONTEXT dump({}) =====\n{}\n", log_escape(root.value_or("")), log_lines(text));
        // The dump goes to the log only. The empty result keeps a dump call in an output
        // expression from adding text to the generated SQL.
        return jinja::Val::str("");
    });
    jinja::Vars vars;
    if (sql_text) vars.emplace_back("sql_text", jinja::Val::str(*sql_text));
    vars.emplace_back("context", jinja::Val::object(std::move(view)));
    vars.emplace_back("dump", jinja::Val::function(std::move(dump)));
    // Gives the template engine the dialect's quoting, so literals it writes follow the same rules
    // as the user's "sql" entry in the context.
    const jinja::SqlLiteral sql_literal = [this](std::string_view text) { return request.dialect.quote_literal(text); };
    return jinja::compiled_template(source).render(vars, sql_literal);
}

} // namespace qv::assembly
