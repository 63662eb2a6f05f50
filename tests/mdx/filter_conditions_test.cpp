#include "mdx/filter_conditions.h"

#include "mdx_fixtures.h"

#include <gtest/gtest.h>

namespace qv::mdx {
namespace {

using qv::testing::ClickHouseDialect;
using qv::testing::GreenplumDialect;
using qv::testing::mdx_cube;

const std::string E_REGION = "COALESCE(CAST(r.region AS TEXT),'') ";
const std::string E_YEAR = "COALESCE(CAST(c.year AS TEXT),'') ";
const std::string E_QUARTER = "COALESCE(CAST(c.quarter AS TEXT),'') ";

TEST(SqlPart, WrapsLevelExpressionsWhenConvertingToText) {
    const GreenplumDialect gp;
    EXPECT_EQ(sql_part(gp, true, "t.region"), "COALESCE(CAST(t.region AS TEXT),'') ");
    EXPECT_EQ(sql_part(gp, false, "t.region"), "t.region ");
    EXPECT_EQ(sql_part(ClickHouseDialect(), true, "t.region"), "ifNull(toString(t.region),'') ");
}

TEST(WhereFromList, OneConditionPerLevelKeyInOrder) {
    const GreenplumDialect gp;
    struct Case {
        std::string filters;  // JSON FilterMap
        std::string level_key, expected;
    };
    for (const Case& c : std::vector<Case>{
             {R"({"Region": [["East"]]})", "Region", "\n   ((" + E_REGION + " = 'East'))"},
             {R"({"Region": [["East"], ["West"]]})", "Region",
              "\n   ((" + E_REGION + " = 'East') OR \n   (" + E_REGION + " = 'West'))"},
             // Key i of a tuple is compared with level i of the hierarchy.
             {R"({"Year": [["2024", "Q1"], ["2023"]]})", "Year",
              "\n   ((" + E_YEAR + " = '2024' and " + E_QUARTER + " = 'Q1') OR \n   (" + E_YEAR +
                  " = '2023'))"},
             // An access filter on a deeper level holds keys of that level.
             {R"({"Quarter": [["Q1"]]})", "Quarter", "\n   ((" + E_QUARTER + " = 'Q1'))"},
             {R"({"Region": ["[All]"]})", "Region", "\n   (1=0)"},
             {R"({"Region": ["[All]", ["East"]]})", "Region", "\n   (1=0)"},
             {R"({"Region": [[]]})", "Region", ""},
             {R"({"Region": [["O'Brien"]]})", "Region", "\n   ((" + E_REGION + " = 'O''Brien'))"},
             {R"({"Region": [[""]]})", "Region", "\n   ((" + E_REGION + " = ''))"},
         }) {
        SCOPED_TRACE(c.filters);
        const Value where = where_from_list(mdx_cube(), gp, true, Value::parse(c.filters), "in");
        ASSERT_EQ(where.size(), 1u);
        EXPECT_EQ(where.at(c.level_key), c.expected);
    }

    const Value filters = Value::parse(R"({"Year": [["2024"]], "Region": [[]], "Category": ["[All]"]})");
    const Value where = where_from_list(mdx_cube(), gp, false, filters, "in");
    EXPECT_EQ(where, Value::parse(R"j({"Year": "\n   ((c.year  = '2024'))", "Region": "", "Category": "\n   (1=0)"})j"));
    EXPECT_EQ(where_from_list(mdx_cube(), gp, false, filters, "not in"), where);  // the type is not read
    EXPECT_EQ(where_from_list(mdx_cube(), gp, true, Value::object()), Value::object());
}

TEST(WhereFromList, MemberKeysCannotLeaveTheirLiteral) {
    const Value filters = Value::parse(R"({"Region": [["a\\' OR 1=1 --"]]})");
    EXPECT_EQ(where_from_list(mdx_cube(), GreenplumDialect(), false, filters).at("Region"),
              "\n   ((r.region  = 'a\\'' OR 1=1 --'))");
    EXPECT_EQ(where_from_list(mdx_cube(), ClickHouseDialect(), false, filters).at("Region"),
              "\n   ((r.region  = 'a\\\\\\' OR 1=1 --'))");
}

TEST(WhereFromList, TheNoRowsMarkerIsNeverAKey) {
    // Only a list of keys is a member; the marker anywhere else in a list is a broken map, not a member
    // called "[All]". A member of that name is a tuple like any other.
    EXPECT_THROW(where_from_list(mdx_cube(), GreenplumDialect(), false,
                                 Value::parse(R"({"Region": [["East"], "[All]"]})")),
                 std::logic_error);
    EXPECT_EQ(
        where_from_list(mdx_cube(), GreenplumDialect(), false, Value::parse(R"({"Region": [["[All]"]]})")),
        Value::parse(R"j({"Region": "\n   ((r.region  = '[All]'))"})j"));
}

TEST(WhereFromList, FailsOnMapsThatDoNotFitTheCube) {
    const GreenplumDialect gp;
    for (std::string_view filters : {
             R"({"Region": []})",
             R"({"Nowhere": [["x"]]})",
             R"({"Measures": [["x"]]})",
             R"({"Region": [["East", "x"]]})",
             R"({"Quarter": [["Q1", "Jan", "x"]]})",
         }) {
        SCOPED_TRACE(filters);
        EXPECT_THROW(where_from_list(mdx_cube(), gp, true, Value::parse(filters)), std::runtime_error);
    }
}

} // namespace
} // namespace qv::mdx
