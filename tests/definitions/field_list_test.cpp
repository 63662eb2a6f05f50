/*
 * Turns small cube scripts into field lists and compares the JSON, ordinals included. A script
 * goes through get_cube_definition, and the definition it yields goes to get_field_list. The
 * remaining tests cover refusal: a definition without a visible dimension, or of a shape that
 * can't be read, must raise SyntaxProblem, and the exception must carry the issues the definition
 * already holds.
 */
#include "common/errors.h"
#include "definitions/db_methods.h"

#include <gtest/gtest.h>

#include <ostream>

namespace qv {
namespace {

// The user belongs to no group, so a role block in the script would leave nothing visible; the
// scripts of the table below have none.
Value field_list(const std::string& script) {
    const DB_METHODS dbm;
    return dbm.get_field_list(dbm.get_cube_definition(script, "alice", Value::array()));
}

struct FieldListCase {
    // Becomes the last part of the test's name, so it must be unique in the table and hold only
    // characters that GoogleTest accepts there.
    const char* name;
    const char* script;
    const char* expected;  // JSON FieldList
    friend void PrintTo(const FieldListCase& c, std::ostream* os) { *os << c.name; }
};

class FieldLists : public ::testing::TestWithParam<FieldListCase> {};

TEST_P(FieldLists, ListTheVisibleHierarchies) {
    // Parsing the expected text and dumping it again makes its line breaks and indentation
    // irrelevant; the indent of 1 spreads both sides over lines, so a mismatch shows as a readable
    // diff.
    EXPECT_EQ(field_list(GetParam().script).dump(1), Value::parse(GetParam().expected).dump(1));
}

// Ordinals run from dimensions through measures to calculated fields and skip what is hidden. A
// calculated field is listed twice and moves the count by two, its measure entry standing two
// above the other: in the first case d is 0, m is 1, c1 is 2 and 4, c2 is 4 and 6, so 4 occurs
// twice. Date still lists its hidden level month, because year keeps the hierarchy visible. The
// fourth element is the folder, or the block's name where no folder is given.
INSTANTIATE_TEST_SUITE_P(
    Definitions, FieldLists,
    ::testing::Values(
        FieldListCase{"CalculatedFieldsCountTwice",
                      "--olap_cube\n--olap_calculated_fields Calc\n  m * 2 AS c1\n, m * 3 AS c2 --folder='F'\n"
                      "--olap_source Dims\nSELECT\n--olap_dimensions\n  d AS d\nFROM t\n"
                      "--olap_source Facts\nSELECT\n--olap_measures\n  sum(m) AS m\nFROM f\n",
                      R"j({"calculated_field": [["c1", "", 2, "Calc", false, ["c1"]], ["c2", "", 4, "F", false, ["c2"]]],
                          "measure": [["m", "", 1, "Facts", false, ["m"]], ["c1", "", 4, "Calc", false, ["c1"]],
                                      ["c2", "", 6, "F", false, ["c2"]]],
                          "dimension": [["d", "", 0, "Dims", false, ["d"]]]})j"},
        FieldListCase{"HiddenHierarchiesTakeNoOrdinal",
                      "--olap_source Dims\nSELECT\n--olap_dimensions\n  year AS year --hierarchy='Date'\n"
                      ", month AS month --hierarchy='Date' --hide\n, code AS code --hide\n"
                      ", region AS region --folder='Geo'\nFROM t\n"
                      "--olap_source Facts\nSELECT\n--olap_measures\n  sum(m) AS m --hide\n, sum(n) AS n\nFROM f\n",
                      R"j({"calculated_field": [],
                          "measure": [["n", "", 2, "Facts", false, ["n"]]],
                          "dimension": [["Date", "", 0, "Dims", true, ["year", "month"]],
                                        ["region", "", 1, "Geo", false, ["region"]]]})j"},
        FieldListCase{"OnlyCalculatedMeasures",
                      "--olap_cube\n--olap_calculated_fields Calc\n  count(*) AS n\n"
                      "--olap_source Dims\nSELECT\n--olap_dimensions\n  d AS d\nFROM t\n",
                      R"j({"calculated_field": [["n", "", 1, "Calc", false, ["n"]]],
                          "measure": [["n", "", 3, "Calc", false, ["n"]]],
                          "dimension": [["d", "", 0, "Dims", false, ["d"]]]})j"}),
    [](const auto& info) { return std::string(info.param.name); });

// Each script has a visible measure but no visible dimension, for three different reasons: none is
// defined, the only one is hidden, or the user's role shows none.
TEST(FieldList, NoMeasureOrNoDimensionIsASyntaxProblem) {
    for (const char* script : {
             "--olap_source Facts\nSELECT\n--olap_measures\n  sum(m) AS m\nFROM f\n",
             "--olap_source Dims\nSELECT\n--olap_dimensions\n  d AS d --hide\nFROM t\n"
             "--olap_source Facts\nSELECT\n--olap_measures\n  sum(m) AS m\nFROM f\n",
             "--olap_source Dims\nSELECT\n--olap_dimensions\n  d AS d\nFROM t\n"
             "--olap_source Facts\nSELECT\n--olap_measures\n  sum(m) AS m\nFROM f\n"
             "--olap_user_role\n--olap_user_groups g\n--olap_calculated_fields_visible all\n"
             "--olap_measures_visible all\n--olap_dimensions_visible none\n--olap_access_filters\n",
         }) {
        SCOPED_TRACE(script);
        const DB_METHODS dbm;
        // Group g makes the role block of the third script apply; the first two have no role
        // block, so the group changes nothing for them.
        const Value d = dbm.get_cube_definition(script, "alice", Value::array({"g"}));
        try {
            dbm.get_field_list(d);
            ADD_FAILURE() << "listed";
        } catch (const SyntaxProblem& e) {
            // The exception holds typed issues and the definition holds JSON, so they are
            // converted before comparing.
            EXPECT_EQ(issues_to_value(e.syntax_problem_list), d["syntax_problem_list"]);
            EXPECT_STREQ(e.what(), "Syntax problems in cube definition");
        }
    }
}

TEST(FieldList, AnUnreadableDefinitionIsASyntaxProblemWithItsIssues) {
    const Value issues = Value::parse(R"j([{"severity": "ERROR", "check_id": "CHK_X", "message": "bad",
                                           "line": 3, "section": null}])j");
    // In turn: no cube_objects at all, an object of type cube, a dimension without its other
    // fields, a string where a boolean belongs, and an array in place of the object.
    const std::vector<Value> broken = {
        Value::parse(R"j({"syntax_problem_list": []})j"),
        Value::parse(R"j({"cube_objects": {"d": {"object_hide": false, "object_type": "cube"}}})j"),
        Value::parse(R"j({"cube_objects": {"d": {"object_hide": false, "object_type": "dimension"}}})j"),
        Value::parse(R"j({"cube_objects": {"d": {"object_hide": "no"}}})j"),
        Value::parse(R"j([1, 2])j"),
    };
    // Taken by value because the issues are written into the copy.
    for (Value d : broken) {
        SCOPED_TRACE(d.dump());
        // The array has no place for a syntax_problem_list, so for it the exception must come with
        // an empty list.
        const bool with_issues = d.is_object();
        if (with_issues) d["syntax_problem_list"] = issues;
        try {
            DB_METHODS().get_field_list(d);
            ADD_FAILURE() << "listed";
        } catch (const SyntaxProblem& e) {
            EXPECT_EQ(issues_to_value(e.syntax_problem_list), with_issues ? issues : Value::array());
        }
    }
}

} // namespace
} // namespace qv
