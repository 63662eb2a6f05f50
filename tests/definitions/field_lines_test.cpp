/*
 * Checks how the field lines of a block become levels, hierarchies and an alias index. Text is
 * first cut at top-level commas, then each piece is read for its expression, alias and options,
 * and the fields the role may see are filed under their hierarchy. The three results describe the
 * same fields, so the tests compare them with each other as well as with expected JSON. Most tests
 * go through the read helper, which supplies the block name, source and access rights.
 */
#include "common/errors.h"
#include "definitions/field_lines.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

using Pieces = std::vector<std::string>;

TEST(FieldLines, SplitAtTopLevelCommasOnly) {
    // A comma cuts only at depth exactly 0. In "x], y, z(" the bracket takes the depth to -1, so
    // neither comma cuts; in "(x], y" it goes to 1 and back to 0, so the comma does. Pieces keep
    // their outer blanks.
    const std::vector<std::pair<std::string, Pieces>> cases = {
        {"COALESCE(a, b) AS ab, concat(x, ',') AS c", {"COALESCE(a, b) AS ab", " concat(x, ',') AS c"}},
        {"a AS \"x,y\", b", {"a AS \"x", "y\"", " b"}},                       // double quotes delimit nothing
        {"a -- don't, b, c' , d", {"a -- don't, b, c' ", " d"}},              // an apostrophe opens a quote
        {"`a,b` AS c, d", {"`a,b` AS c", " d"}},
        {"[x], y", {"[x]", " y"}},
        {"x], y, z(", {"x], y, z("}},                                         // depth may go below 0
        {"(x], y", {"(x]", " y"}},                                            // brackets are not matched
        {"sum(a) AS a,", {"sum(a) AS a"}},                                    // empty last piece dropped
        {"", {}},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(split_by_comma_top_level(text), expected);
    }
}

// The entry "all" in the list of a kind makes each field of that kind visible, so tests using this
// value don't depend on access rights.
const Value kAll = Value::parse(
    R"j({"calculated_field":["all"],"measure":["all"],"dimension":["all"],"access_filters":{},"have_access":true})j");

FieldsSettings read(const std::string& lines, const std::string& type = "dimension", const Value& access = kAll,
                    const Value& base = Value()) {
    // Calculated fields belong to no source block, so they get null for both the source number and
    // the table name; other kinds get source 1 and table "t". The name "Block" doubles as the
    // default folder.
    const bool calculated = type == "calculated_field";
    return get_fields_settings(lines, type, calculated ? Value() : Value(1), "Block", access,
                               calculated ? Value() : Value("t"), base);
}

// One input segment with the values expected from it; hierarchy equals level_key unless the
// segment names one.
struct SegmentCase {
    std::string segment;
    std::string level_key, level_sql, level_name, hierarchy, folder, format;
    bool hide = false;
};

TEST(FieldLines, ReadOneSegment) {
    // The key is the last non-empty --translation, else the alias, else the expression, with dots
    // turned into underscores. The level name is that key in upper case, which can lengthen it:
    // "ß" gives "SS". In "(, x AS y ,"  the open bracket keeps the depth at 1, so no comma cuts,
    // and the last one is stripped from the end.
    const std::vector<SegmentCase> cases = {
        {"id AS id", "id", "id", "ID", "id", "Block", ""},
        {"ids", "ids", "ids", "IDS", "ids", "Block", ""},
        {"CAST(x AS INT)", "INT)", "CAST(x", "INT)", "INT)", "Block", ""},
        {"t.amount", "t_amount", "t.amount", "T_AMOUNT", "t_amount", "Block", ""},
        {"  t.amount as amt ", "amt", "t.amount", "AMT", "amt", "Block", ""},
        {"x AS  y", " y", "x", " Y", " y", "Block", ""},                     // alias not trimmed again
        {"'a--b' AS c", "'a", "'a", "'A", "'a", "Block", ""},                 // the first "--" ends the expression
        {"a AS b AS c", "c", "a AS b", "C", "c", "Block", ""},                // the last " AS " counts
        {"a\tAS b", "a\tAS b", "a\tAS b", "A\tAS B", "a\tAS b", "Block", ""},  // only blanks around AS
        {"sum(amount) AS Amount --format='#,##0.00' --hide", "Amount", "sum(amount)", "AMOUNT", "Amount", "Block",
         "#,##0.00", true},
        {"a AS b --translation='' --translation='B' --Translation='X' --hides", "B", "a", "B", "B", "Block", "",
         true},
        {"a AS b --hidden", "b", "a", "B", "b", "Block", "", true},
        {"a AS b --hierarchy='H' --folder='F'", "b", "a", "B", "H", "F", ""},
        {"(, x AS y ,", "y", "(, x", "Y", "y", "Block", ""},                // commas at the ends go
        {"--translation='A' x AS y", "A", "--translation='A' x", "Y", "A", "Block", ""},  // starts with "--"
        {"stra\u00dfe AS ma\u00dfe", "ma\u00dfe", "stra\u00dfe", "MASSE", "ma\u00dfe", "Block", ""},
        {"\u00dfa.\u00dfb", "\u00dfa_\u00dfb", "\u00dfa.\u00dfb", "SSA_SSB", "\u00dfa_\u00dfb", "Block", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.segment);
        const auto f = read(c.segment);
        // The reads below take the first entry, so the test stops unless there is exactly one.
        ASSERT_EQ(f.levels.size(), 1u);
        const std::string key = f.levels.begin().key();
        const Value& level = f.levels.front();
        EXPECT_EQ(key, c.level_key);
        EXPECT_EQ(level["level_sql"], c.level_sql);
        EXPECT_EQ(level["level_name"], c.level_name);
        EXPECT_EQ(level["hierarchy"], c.hierarchy);
        EXPECT_EQ(level["object_folder"], c.folder);
        EXPECT_EQ(level["format_string"], c.format);
        // Hiding is recorded on the hierarchy, not on the level, so the flag is looked up by
        // hierarchy name.
        EXPECT_EQ(f.cube_objects[c.hierarchy]["object_hide"], c.hide);
        EXPECT_EQ(f.objects_reverse[c.level_name]["level_translate"], c.level_key);
    }
}

TEST(FieldLines, SegmentsOfTwoCharactersOrLessAreSkipped) {
    // Length is counted after trimming and in characters, not bytes: "éé" takes four bytes in
    // UTF-8 but is still skipped, while "ééé" on the next line is kept.
    EXPECT_TRUE(read("id, ab ,x,\u00e9\u00e9, ,").levels.empty());
    EXPECT_EQ(read("id, \u00e9\u00e9\u00e9").levels.begin().key(), "\u00e9\u00e9\u00e9");
}

TEST(FieldLines, CommentAfterTheCommaBelongsToTheNextField) {
    // The cut at the comma comes before options are read, so the text makes three pieces: the sum,
    // the comment alone, and b.
    const auto f = read("sum(a) AS a, --translation='A'\n, b AS b");
    EXPECT_EQ(f.levels.size(), 3u);
    EXPECT_TRUE(f.levels.contains("a"));
    EXPECT_TRUE(f.levels.contains("A"));  // the comment segment is a field of its own, captioned A
    EXPECT_EQ(f.levels["A"]["level_sql"], "--translation='A'");
}

TEST(FieldLines, LevelsOfOneHierarchy) {
    // The month folder moves the whole Date hierarchy to Calendar, and day's folder, equal to the
    // block name, doesn't move it back. The format and --hide on month leave no trace, as it is
    // not the top level. city joins the hierarchy that region opened under its own name.
    const auto f = read("year AS year --hierarchy='Date' --format='0'\n"
                        ", month AS month --hierarchy='Date' --folder='Calendar' --format='00' --hide\n"
                        ", day AS day --hierarchy='Date' --folder='Block'\n"
                        ", region AS region\n, city AS city --hierarchy='region'");
    // The levels form a chain: the parent of level 0 is the hierarchy's name, each later parent is
    // the level before it, and the last child is null.
    const Value expected = Value::parse(R"j({
      "Date": {"object_folder": "Calendar", "object_type": "dimension", "source_number": 1, "table_name": "t",
               "many_levels": true, "child": "year", "hierarchy_levels": ["year", "month", "day"],
               "object_hide": false,
               "year": {"level_sql": "year", "level_name": "YEAR", "child": "month", "parent": "Date",
                        "hierarchy_level_number": 0, "format_string": "0", "calculated_field_measures": null},
               "month": {"level_sql": "month", "level_name": "MONTH", "child": "day", "parent": "year",
                         "hierarchy_level_number": 1},
               "day": {"level_sql": "day", "level_name": "DAY", "child": null, "parent": "month",
                       "hierarchy_level_number": 2}},
      "region": {"object_folder": "Block", "object_type": "dimension", "source_number": 1, "table_name": "t",
                 "many_levels": true, "child": "region", "hierarchy_levels": ["region", "city"],
                 "object_hide": false,
                 "region": {"level_sql": "region", "level_name": "REGION", "child": "city", "parent": "region",
                            "hierarchy_level_number": 0, "format_string": "", "calculated_field_measures": null},
                 "city": {"level_sql": "city", "level_name": "CITY", "child": null, "parent": "region",
                          "hierarchy_level_number": 1}}})j");
    // The dumps are compared so that the order of keys is checked along with the values.
    EXPECT_EQ(f.cube_objects.dump(1), expected.dump(1));
    // The top level keeps the folder it was given; a deeper level takes the hierarchy's folder as it stood.
    const Value levels = Value::parse(R"j({
      "year": {"object_folder": "Block", "object_type": "dimension", "many_levels": true, "hierarchy": "Date",
               "parent": "Date", "level_sql": "year", "level_name": "YEAR", "child": "month",
               "hierarchy_level_number": 0, "source_number": 1, "table_name": "t", "format_string": "0",
               "calculated_field_measures": null},
      "month": {"object_folder": "Calendar", "object_type": "dimension", "many_levels": true, "hierarchy": "Date",
                "parent": "year", "level_sql": "month", "level_name": "MONTH", "child": "day",
                "hierarchy_level_number": 1, "source_number": 1, "table_name": "t"},
      "day": {"object_folder": "Calendar", "object_type": "dimension", "many_levels": true, "hierarchy": "Date",
              "parent": "month", "level_sql": "day", "level_name": "DAY", "child": null,
              "hierarchy_level_number": 2, "source_number": 1, "table_name": "t"},
      "region": {"object_folder": "Block", "object_type": "dimension", "many_levels": true, "hierarchy": "region",
                 "parent": "region", "level_sql": "region", "level_name": "REGION", "child": "city",
                 "hierarchy_level_number": 0, "source_number": 1, "table_name": "t", "format_string": "",
                 "calculated_field_measures": null},
      "city": {"object_folder": "Block", "object_type": "dimension", "many_levels": true, "hierarchy": "region",
               "parent": "region", "level_sql": "city", "level_name": "CITY", "child": null,
               "hierarchy_level_number": 1, "source_number": 1, "table_name": "t"}})j");
    EXPECT_EQ(f.levels.dump(1), levels.dump(1));
}

TEST(FieldLines, VisibilityFollowsTheRole) {
    // Only b is listed as a visible measure, but c is shown as well because the role has an access
    // filter on it. "Other" matches no field here; it serves the block name check at the end.
    const Value access = Value::parse(R"j({"calculated_field":[],"measure":["b", "Other"],"dimension":[],
        "access_filters":{"c":[["x"]]},"have_access":true})j");
    // a hidden top level gives its place to the next visible field of the hierarchy; "C" is not "c"
    const auto f = read("a AS a --hierarchy='H', b AS b --hierarchy='H', c AS c, c AS C, d AS d", "measure", access);
    // With a hidden, b becomes level 0 of H: its parent is the hierarchy, it carries the format
    // pair, and many_levels is false because a single level remains.
    EXPECT_EQ(f.cube_objects.dump(), Value::parse(R"j({
      "H": {"object_folder": "Block", "object_type": "measure", "source_number": 1, "table_name": "t",
            "many_levels": false, "child": "b", "hierarchy_levels": ["b"], "object_hide": false,
            "b": {"level_sql": "b", "level_name": "B", "child": null, "parent": "H", "hierarchy_level_number": 0,
                  "format_string": "", "calculated_field_measures": null}},
      "c": {"object_folder": "Block", "object_type": "measure", "source_number": 1, "table_name": "t",
            "many_levels": false, "child": "c", "hierarchy_levels": ["c"], "object_hide": false,
            "c": {"level_sql": "c", "level_name": "C", "child": null, "parent": "c", "hierarchy_level_number": 0,
                  "format_string": "", "calculated_field_measures": null}}})j").dump());
    // the pseudo level comes after the block's fields, also when no field is visible
    EXPECT_EQ(f.levels.back(), measures_pseudo_level());
    const auto none = read("a AS a, b AS b", "measure", Value::parse(R"j({"measure":[],"access_filters":{}})j"));
    EXPECT_TRUE(none.cube_objects.empty());
    // Unlike other levels numbered 0, the pseudo level has no format_string or
    // calculated_field_measures keys, and its source and table are null.
    EXPECT_EQ(none.levels.dump(), Value::parse(R"j({"Measures": {"object_folder": "", "object_type": "measure",
        "many_levels": false, "hierarchy": "Measures", "parent": "Measures", "level_sql": "",
        "level_name": "Measures", "child": null, "hierarchy_level_number": 0, "source_number": null,
        "table_name": null}})j").dump());
    // the block name shows the whole block
    const auto by_block = get_fields_settings("a AS a, b AS b", "measure", Value(2), "Other", access, Value("t"));
    // Neither a nor b needs its own right here, since the list names the block "Other". The count
    // is 2 because the pseudo level goes into levels only.
    EXPECT_EQ(by_block.cube_objects.size(), 2u);
}

TEST(FieldLines, CalculatedFieldsListTheFieldsTheyName) {
    // The index is keyed by upper-case name, and its level_translate is what ends up in the
    // reference list, so qty in an expression is reported as Quantity.
    const Value base = Value::parse(R"j({
        "QTY": {"level_translate": "Quantity", "hierarchy": "Quantity"},
        "REVENUE": {"level_translate": "revenue", "hierarchy": "revenue"},
        "NET$": {"level_translate": "net", "hierarchy": "net"},
        "\u00c9T\u00c9": {"level_translate": "ete", "hierarchy": "ete"}})j");
    const auto f = read("revenue / NULLIF(qty, 0) + Revenue AS price\n"
                        ", revenue_net + net$ + net$1 AS other --format='0.0'\n"
                        ", price * 2 + \u00e9t\u00e9 AS double_price",
                        "calculated_field", kAll, base);
    // Names match in any case and are listed once, although revenue is written twice.
    EXPECT_EQ(f.levels["price"]["calculated_field_measures"], Value::parse(R"j(["Quantity", "revenue"])j"));
    // Underscore, dollar and digits are part of a name, so revenue_net is not REVENUE and net$1 is
    // not NET$; only net$ matches.
    EXPECT_EQ(f.levels["other"]["calculated_field_measures"], Value::parse(R"j(["net"])j"));
    // price is a calculated field of the same block and not in the index, so it is not listed; été
    // shows that matching by case covers accented letters.
    EXPECT_EQ(f.levels["double_price"]["calculated_field_measures"], Value::parse(R"j(["ete"])j"));
    EXPECT_EQ(f.cube_objects["other"]["other"]["format_string"], "0.0");
    EXPECT_TRUE(f.cube_objects["price"]["source_number"].is_null());
    EXPECT_TRUE(f.levels["price"]["table_name"].is_null());
    EXPECT_FALSE(f.levels.contains("Measures"));
    // Without the index (source blocks) there is no reference list at all.
    EXPECT_TRUE(read("a AS a").levels["a"]["calculated_field_measures"].is_null());
}

TEST(FieldLines, RefuseALevelKeyThatIsAFixedKeyOfTheHierarchy) {
    // A level is stored beside the hierarchy's own entries, so a key such as "child" would replace
    // one of them. The key counts wherever it comes from, alias or translation.
    EXPECT_THROW(read("a AS child"), OlapError);
    EXPECT_THROW(read("a AS a --translation='object_hide'"), OlapError);
    const Value nobody = Value::parse(R"j({"dimension":[],"access_filters":{}})j");
    EXPECT_THROW(read("a AS table_name", "dimension", nobody), OlapError);  // whoever loads the cube
    // The comparison is case-sensitive, so "Child" is accepted. A hierarchy may be called child,
    // since hierarchy names are keys one step further out.
    EXPECT_NO_THROW(read("a AS Child, b AS b --hierarchy='child'"));
}

TEST(FieldLines, RefuseTheCaptionOfTheMeasuresLevel) {
    // "Measures" is the key of the pseudo level that every measures block adds; a field under that key would
    // silently take its place, or lose its own.
    for (const std::string type : {"measure", "dimension"}) {
        // Dimensions are refused as well, although their block adds no pseudo level, because a
        // cube keeps the levels of all its blocks in one object.
        SCOPED_TRACE(type);
        try {
            read("sum(a) AS a --translation='Measures'", type);
            ADD_FAILURE() << "no error";
        } catch (const OlapError& e) {
            // The message has to quote the caption, so that whoever wrote the cube can find the
            // field.
            EXPECT_NE(std::string(e.what()).find("\"Measures\""), std::string::npos) << e.what();
        }
        EXPECT_THROW(read("sum(a) AS Measures", type), OlapError);
    }
    // Only the exact text is reserved: lower-case "measures" and the longer "Measures total" are
    // both allowed.
    EXPECT_NO_THROW(read("sum(a) AS measures, sum(b) AS b --translation='Measures total'", "measure"));
}

} // namespace
} // namespace qv
