// The typed view of a cube definition must say what the stored form says: every record, every value, in
// the stored order, and every lookup must find the record stored under its key.
#include "common/errors.h"
#include "common/test_support.h"
#include "definitions/cube_model.h"
#include "definitions/db_methods.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace qv {
namespace {

// An absent optional becomes a default Value, written as null under its key. The key itself must
// still appear, because the stored form has entries such as a null child on the last level of a
// hierarchy.
Value text_or_none(const std::optional<std::string>& v) {
    return v ? Value(*v) : Value();
}
Value number_or_none(const std::optional<int>& v) {
    return v ? Value(*v) : Value();
}
Value list_or_none(const std::optional<std::vector<std::string>>& v) {
    return v ? Value(*v) : Value();
}

// The stored form written back from the typed records alone, in the layout the definition store makes
// (a top level carries format_string and calculated_field_measures, a deeper level neither).
Value stored_form_of(const CubeModel& model) {
    // Assign the keys in the order the stored form has them. The result is compared as dumped
    // text, so a moved assignment fails the tests even when every value is right.
    Value d = Value::object();
    Value& cube_objects = d["cube_objects"] = Value::object();
    for (const auto& h : model.hierarchies()) {
        Value o = Value::object();
        o["object_folder"] = h.object_folder;
        o["object_type"] = to_string(h.object_type);
        o["source_number"] = number_or_none(h.source_number);
        o["table_name"] = text_or_none(h.table_name);
        o["many_levels"] = h.many_levels;
        o["child"] = h.child;
        o["hierarchy_levels"] = h.hierarchy_levels;
        o["object_hide"] = h.object_hide;
        // Levels sit in the hierarchy object itself, under their own keys and after the fixed
        // ones. A level keyed "child" would therefore overwrite a fixed entry, which is why the
        // field reader refuses such keys.
        for (const auto& l : h.levels) {
            Value e = Value::object();
            e["level_sql"] = l.level_sql;
            e["level_name"] = l.level_name;
            e["child"] = text_or_none(l.child);
            e["parent"] = l.parent;
            e["hierarchy_level_number"] = l.hierarchy_level_number;
            // Presence is tested, not content. A top level without a format holds "" and still
            // writes both keys, with calculated_field_measures null for a plain field; a deeper
            // level holds no value and writes neither.
            if (l.format_string) {
                e["format_string"] = *l.format_string;
                e["calculated_field_measures"] = list_or_none(l.calculated_field_measures);
            }
            o[l.key] = std::move(e);
        }
        cube_objects[h.name] = std::move(o);
    }
    // The index runs from the upper-case name to the level key, for example AMOUNT to amount.
    Value& objects_reverse = d["objects_reverse"] = Value::object();
    for (const auto& a : model.aliases())
        objects_reverse[a.level_name] = {{"level_translate", a.level_translate}, {"hierarchy", a.hierarchy}};
    Value& sources = d["sources"] = Value::object();
    Value& joins = d["joins"] = Value::object();
    for (const auto& s : model.sources()) {
        // Source numbers are integers in the view but object keys are text, so num_key makes the
        // key on both the sources and the joins side.
        sources[num_key(s.number)] = {{"table", s.table},           {"type", to_string(s.type)},
                                      {"table_name", s.table_name}, {"jinja", s.jinja},
                                      {"parts", s.parts},           {"drillthrough", s.drillthrough}};
        // The entry is created before the loop, so a source with no joins still gets an empty
        // object. Creating it only on the first join would lose that key from the dump.
        Value& targets = joins[num_key(s.number)] = Value::object();
        for (const auto& j : s.joins)
            targets[num_key(j.target)] = {{"text", j.text}, {"type", to_string(j.type)}};
    }
    Value& tables = d["tables"] = Value::object();
    Value& tables_joins = d["tables_joins"] = Value::object();
    for (const auto& t : model.tables()) {
        tables[t.key] = {{"table", t.table},
                         {"type", to_string(t.type)},
                         {"table_name", t.table_name},
                         {"jinja", t.jinja}};
        // Here the join targets are table keys such as "r", whereas the joins of a source are
        // filed under the number of the target source.
        Value& targets = tables_joins[t.key] = Value::object();
        for (const auto& j : t.joins)
            targets[j.target] = {{"text", j.text}, {"type", to_string(j.type)}};
    }
    Value& levels = d["levels"] = Value::object();
    for (const auto& l : model.levels()) {
        // The flat record of a level has its own key order, different from the nested one above:
        // hierarchy data comes first, and source_number and table_name stand ahead of the format
        // pair.
        Value e = Value::object();
        e["object_folder"] = l.object_folder;
        e["object_type"] = to_string(l.object_type);
        e["many_levels"] = l.many_levels;
        e["hierarchy"] = l.hierarchy;
        e["parent"] = l.parent;
        e["level_sql"] = l.level_sql;
        e["level_name"] = l.level_name;
        e["child"] = text_or_none(l.child);
        e["hierarchy_level_number"] = l.hierarchy_level_number;
        // A calculated field and the Measures pseudo level come from no table, so both this and
        // table_name can be null.
        e["source_number"] = number_or_none(l.source_number);
        e["table_name"] = text_or_none(l.table_name);
        if (l.format_string) {
            e["format_string"] = *l.format_string;
            e["calculated_field_measures"] = list_or_none(l.calculated_field_measures);
        }
        levels[l.key] = std::move(e);
    }
    Value& access_filters = d["access_filters"] = Value::object();
    for (const auto& f : model.access_filters()) {
        Value list = Value::array();
        // A filter that admits no member is stored as the bare text "[All]". The view turns that
        // into the no_rows flag with no tuples, so the marker has to be put back here. Tuples are
        // written as lists, even those of one value.
        if (f.no_rows) list.push_back("[All]");
        for (const auto& t : f.tuples)
            list.push_back(t);
        access_filters[f.level_key] = std::move(list);
    }
    d["cte"] = model.cte();
    d["jinja"] = model.jinja();
    return d;
}

// Every record is found under the key the stored form files it under, and cross-references resolve.
void expect_lookups(const CubeModel& model) {
    // Addresses are compared, not contents: a lookup has to return the very record held in the
    // model's list, so an equal copy would fail.
    for (const auto& h : model.hierarchies()) {
        EXPECT_EQ(model.hierarchy(h.name), &h);
        for (const auto& l : h.levels)
            EXPECT_EQ(h.level(l.key), &l);
    }
    for (const auto& l : model.levels()) {
        EXPECT_EQ(model.level(l.key), &l);
        const CubeHierarchy* h = model.hierarchy_of_level(l.key);
        // The pseudo level names "Measures" as its hierarchy, but no cube object of that name
        // exists, so the lookup has nothing to return.
        if (l.key == "Measures") {
            EXPECT_EQ(h, nullptr);
        } else {
            // The assertion leaves this function when h is null, because the next check reads
            // through it.
            ASSERT_NE(h, nullptr) << l.key;
            EXPECT_EQ(h->name, l.hierarchy);
        }
    }
    for (const auto& a : model.aliases()) {
        EXPECT_EQ(model.alias(a.level_name), &a);
        // An alias is only useful if its target exists, so the level key it translates to must
        // itself be found.
        EXPECT_NE(model.level(a.level_translate), nullptr) << a.level_name;
    }
    for (const auto& s : model.sources()) {
        EXPECT_EQ(model.source(s.number), &s);
        EXPECT_NE(model.table(s.table_name), nullptr) << s.table_name;
        for (const auto& j : s.joins)
            EXPECT_EQ(model.join(s.number, j.target), &j);
    }
    for (const auto& t : model.tables())
        EXPECT_EQ(model.table(t.key), &t);
    for (const auto& f : model.access_filters()) {
        EXPECT_EQ(model.access_filter(f.level_key), &f);
        EXPECT_NE(model.level(f.level_key), nullptr) << f.level_key;
    }
    EXPECT_EQ(model.level("no such level"), nullptr);
    EXPECT_EQ(model.hierarchy("no such hierarchy"), nullptr);
    EXPECT_EQ(model.alias("NO SUCH ALIAS"), nullptr);
    // Sources are numbered from 1 without gaps, so 0 and size + 1 are the nearest numbers outside
    // the range; with two sources these are 0 and 3.
    EXPECT_EQ(model.source(0), nullptr);
    EXPECT_EQ(model.source(static_cast<int>(model.sources().size()) + 1), nullptr);
}

void expect_view_agrees(const Value& definition) {
    const CubeModel model(definition);
    // The key is erased from a copy, since the original is needed whole two lines on: the model
    // must hand back the definition with everything it was given, including the part it doesn't
    // type.
    Value stored = definition;
    stored.erase("syntax_problem_list"); // not part of the view
    // Comparing dumps makes the order of keys count, and the indent of 1 puts each entry on its
    // own line, so a mismatch can be located.
    EXPECT_EQ(stored_form_of(model).dump(1), stored.dump(1));
    EXPECT_EQ(model.definition(), definition);
    expect_lookups(model);
}

std::string fixture(const std::string& path) {
    return qv::testing::read_file(std::filesystem::path(QV_FIXTURE_DIR) / path);
}

// The demo cube's script, as the demo data loads it into olap_definition.
std::string demo_script() {
    const std::string sql = fixture("demo/demo.sql");
    // The script stands between two $cube$ tags, and both must be in the file. Adding 6 steps over
    // the opening tag, so the second search meets the closing one and neither tag ends up in the
    // script.
    const size_t begin = sql.find("$cube$") + 6;
    return sql.substr(begin, sql.find("$cube$", begin) - begin);
}

// The name only labels failures; the groups decide which role the script is read for, so one
// script can give several definitions.
struct SampleCube {
    std::string name, script;
    std::vector<std::string> groups;
};

TEST(CubeModel, AgreesWithTheStoredFormOfTheSampleCubes) {
    const std::vector<SampleCube> cubes = {
        {"definitions/sales_cube analysts", fixture("definitions/sales_cube.sql"), {"analysts"}},
        {"definitions/sales_cube managers", fixture("definitions/sales_cube.sql"), {"managers"}},
        {"mdx/sales_cube analysts", fixture("mdx/sales_cube.sql"), {"analysts"}},
        {"mdx/sales_cube managers", fixture("mdx/sales_cube.sql"), {"managers"}},
        {"demo sales", demo_script(), {"sales"}},
        {"demo guests", demo_script(), {"guests"}},
    };
    for (const auto& cube : cubes) {
        SCOPED_TRACE(cube.name);
        const Value definition = DB_METHODS().get_cube_definition(cube.script, "user", Value(cube.groups));
        // An empty definition would pass the comparison without checking anything, so the test
        // stops here if no level was visible.
        ASSERT_FALSE(definition.at("levels").empty());
        expect_view_agrees(definition);
    }
    SCOPED_TRACE("mdx/cube_definition.json");
    // This definition is read straight from its stored JSON, so the view is also checked on input
    // that doesn't come from the script reader.
    expect_view_agrees(Value::parse(fixture("mdx/cube_definition.json")));
}

// Joins, parts, multi-level hierarchies, a calculated field, access filters (one leaving no member), the
// pseudo level and a hidden hierarchy, in one script; every kind of record the view types.
TEST(CubeModel, TypesEveryKindOfRecord) {
    // Blocks are numbered as they appear, so Sales is source 1 and Regions source 2. Both
    // dimension fields name the hierarchy Region, which makes country its level 0 and city its
    // level 1.
    const std::string script =
        "WITH x AS (SELECT 1)\n"
        "--olap_cube\n--olap_calculated_fields Ratios\n  amount / NULLIF(qty, 0) AS price --format=`0.00`\n"
        "--olap_jinja\n{{ sql_text }}\n"
        "--olap_source Sales\nSELECT\n--olap_drillthrough Region, amount\n--olap_measures\n"
        "  sum(s.amount) AS amount --format=`#,##0`\n, sum(s.qty) AS qty --hide\nFROM shop.sales s\n"
        "LEFT JOIN shop.regions r ON r.id = s.region_id --relationship=`one-table`\n"
        "LEFT JOIN shop.notes n ON n.id = s.note_id --relationship=`part-source`\n"
        "--olap_source Regions\nSELECT\n--olap_dimensions\n  r.country AS country --hierarchy=`Region`\n"
        ", r.city AS city --hierarchy=`Region` --folder=`Places`\nFROM shop.regions r\n"
        "--olap_user_role\n--olap_user_groups g\n--olap_calculated_fields_visible all\n"
        "--olap_measures_visible all\n--olap_dimensions_visible all\n--olap_access_filters\n"
        "country in ('France', 'Spain')\n";
    const Value definition = DB_METHODS().get_cube_definition(script, "user", Value::array({"g"}));
    expect_view_agrees(definition);

    const CubeModel model(definition);
    const CubeLevel& city = *model.level("city");
    EXPECT_EQ(city.parent, "country");
    EXPECT_EQ(city.hierarchy_level_number, 1);
    EXPECT_EQ(city.source_number, 2);
    EXPECT_EQ(city.table_name, "r");
    // Only the top level of a hierarchy carries a format, and city stands below country.
    EXPECT_FALSE(city.format_string);
    EXPECT_EQ(model.level("country")->child, "city");
    EXPECT_TRUE(model.level("country")->many_levels);
    EXPECT_EQ(model.hierarchy_of_level("city")->hierarchy_levels,
              (std::vector<std::string>{"country", "city"}));

    const CubeLevel& price = *model.level("price");
    EXPECT_EQ(price.object_type, ObjectType::CalculatedField);
    EXPECT_FALSE(price.source_number);
    // The calculated block precedes Sales in the script, yet its expression finds both measures
    // declared later. The hidden qty is listed too, because hiding only sets a flag on its
    // hierarchy.
    EXPECT_EQ(price.calculated_field_measures, (std::vector<std::string>{"amount", "qty"}));
    EXPECT_EQ(price.format_string, "0.00");
    EXPECT_EQ(model.level("Measures")->level_name, "Measures");
    EXPECT_TRUE(model.hierarchy("qty")->object_hide);
    EXPECT_EQ(model.alias("AMOUNT")->level_translate, "amount");

    const CubeSource& sales = *model.source(1);
    EXPECT_EQ(sales.type, SourceType::Measure);
    EXPECT_EQ(sales.table, "shop.sales s");
    // The part-source relationship files the joined table under parts. The text begins after the
    // join keywords and keeps its leading blank.
    EXPECT_EQ(sales.parts, (std::vector<std::string>{" shop.notes n ON n.id = s.note_id"}));
    EXPECT_EQ(sales.drillthrough, (std::vector<std::string>{"Region", "amount"}));
    ASSERT_NE(model.join(1, 2), nullptr);
    EXPECT_EQ(model.join(1, 2)->type, JoinType::OneTable);
    // The expected text has two blanks after LEFT JOIN and no relationship comment; the comparison
    // is exact.
    EXPECT_EQ(model.join(1, 2)->text, "LEFT JOIN  shop.regions r ON r.id = s.region_id");
    EXPECT_EQ(model.join(2, 1), nullptr); // directed: the join stands in the Sales block
    EXPECT_EQ(model.table("s")->joins.at(0).target, "r");
    EXPECT_EQ(model.cte(), "WITH x AS (SELECT 1)\n");
    // The text starts right after the marker, so the line break that ends the marker line belongs
    // to it.
    EXPECT_EQ(model.jinja(), "\n{{ sql_text }}\n");
    // The filter is on one level, so each value of the IN list becomes a tuple of length one, in
    // the order written.
    EXPECT_EQ(model.access_filter("country")->tuples,
              (std::vector<std::vector<std::string>>{{"France"}, {"Spain"}}));
}

TEST(CubeModel, ReadsTheNoRowsMarkerOfAnAccessFilter) {
    const CubeModel model(
        Value::parse(R"({"access_filters": {"Region": ["[All]"], "City": [["Oslo"], "Bergen"]}})"));
    // The marker sets the flag and is not kept as a tuple. In the other filter the bare text
    // "Bergen" is read as a one-value tuple, just like the list ["Oslo"].
    EXPECT_TRUE(model.access_filter("Region")->no_rows);
    EXPECT_TRUE(model.access_filter("Region")->tuples.empty());
    EXPECT_FALSE(model.access_filter("City")->no_rows);
    EXPECT_EQ(model.access_filter("City")->tuples,
              (std::vector<std::vector<std::string>>{{"Oslo"}, {"Bergen"}}));
}

TEST(CubeModel, RefusesAStoredFormOfTheWrongShape) {
    // The cases cover a root that is not an object, unknown type names, numbers and lists given as
    // text, sources that start at 2, a join target that is not a number and joins of a table that
    // is not listed.
    for (const char* bad : {
             R"([])",
             R"({"levels": {"a": {"object_type": "cube"}}})",
             R"({"levels": {"a": {"hierarchy_level_number": "0"}}})",
             R"({"cube_objects": {"H": {"hierarchy_levels": "a"}}})",
             R"({"sources": {"2": {"table": "t"}}})",
             R"({"sources": {"1": {"table": "t", "type": "measure"}}, "joins": {"1": {"x": {"text": ""}}}})",
             R"({"sources": {"1": {"table": "t"}}, "joins": {"1": {"1": {"type": "cross"}}}})",
             R"({"tables_joins": {"t": {}}})",
             R"({"access_filters": {"a": "x"}})",
         }) {
        SCOPED_TRACE(bad);
        // All checks run in the constructor, so a malformed definition never yields a model.
        // Exceptions derived from std::runtime_error satisfy the check too.
        EXPECT_THROW(CubeModel(Value::parse(bad)), std::runtime_error);
    }
    EXPECT_NO_THROW(CubeModel(Value::object())); // no cube records at all: an empty view
}

} // namespace
} // namespace qv
