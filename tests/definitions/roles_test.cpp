/*
 * Feeds role blocks and a user's groups to get_user_access and checks the access that results. The
 * table compares whole results: which blocks apply, how the visible lists and filters of several
 * applying blocks are joined, and how filter lines are split into values. The last test covers
 * blocks that must raise OlapError, and shows that some of these errors depend on whether the
 * block applies to the user.
 */
#include "common/errors.h"
#include "definitions/roles.h"

#include <gtest/gtest.h>

#include <ostream>

namespace qv {
namespace {

// The user name is fixed, so the results differ only by role text and groups.
Value access(std::string_view roles, const Value& groups) { return get_user_access(roles, "alice", groups); }

// One row of the table; groups and expected are JSON text, parsed when the test runs.
struct RoleCase {
    const char* name;
    const char* roles;
    const char* groups;    // JSON list
    const char* expected;  // JSON UserAccess
    // GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the
    // raw bytes of the struct.
    friend void PrintTo(const RoleCase& c, std::ostream* os) { *os << c.name; }
};

class Roles : public ::testing::TestWithParam<RoleCase> {};

TEST_P(Roles, GiveTheUserAccess) {
    const auto& c = GetParam();
    // Both sides are compared as compact dumps, so the layout of the expected text doesn't matter,
    // while the order and repetition of list entries do.
    EXPECT_EQ(access(c.roles, Value::parse(c.groups)).dump(), Value::parse(c.expected).dump());
}

// Group names must match exactly, in case and in blanks: Sales is not matched by "sales" or "
// Sales". Names in a block's own list are trimmed around the commas. Each filter value becomes a
// one-element list, so ('South', 'East') adds ["South"] and ["East"]. Single quotes are dropped
// and double quotes kept, as "Paris" shows. An alias whose lines hold only empty values gets the
// plain string "[All]" instead of a list, which here admits no row. A visible directive with
// nothing after it gives one empty name, not an empty list.
INSTANTIATE_TEST_SUITE_P(
    RoleBlocks, Roles,
    ::testing::Values(
        RoleCase{"NoRoleBlockAdmitsEverybody", "", "[]",
                 R"j({"calculated_field":["all"],"measure":["all"],"dimension":["all"],"access_filters":{},
                     "have_access":true})j"},
        RoleCase{
            "NoBlockNamesAGroupOfTheUser",
            "--olap_user_role r\n--olap_user_groups Sales\n--olap_calculated_fields_visible all\n"
            "--olap_measures_visible all\n--olap_dimensions_visible all\n--olap_access_filters\n",
            R"j(["sales", " Sales", "Sales "])j",
            R"j({"calculated_field":[],"measure":[],"dimension":[],"access_filters":{},"have_access":false})j"},
        RoleCase{
            "EmptyGroupListMatchesNothing",
            "--olap_user_role\n--olap_user_groups a\n--olap_calculated_fields_visible all\n"
            "--olap_measures_visible all\n--olap_dimensions_visible all\n--olap_access_filters\n",
            "[]",
            R"j({"calculated_field":[],"measure":[],"dimension":[],"access_filters":{},"have_access":false})j"},
        RoleCase{
            "ApplyingBlocksAddUp",
            // groups on the directive's line and on the line below; the second block's lists are
            // appended, duplicates kept; filters of one alias are joined over blocks, first line first
            "ignored text --olap_user_role one\n--olap_user_groups admins, sales\n"
            "--olap_calculated_fields_visible\n c1\n--olap_measures_visible m1\n"
            "--olap_dimensions_visible d1 , Block A\n--olap_access_filters\nregion in ('North')\n"
            "--olap_user_role two\n--olap_user_groups\nsales\n--olap_calculated_fields_visible ALL\n"
            "--olap_measures_visible m1, m2\n--olap_dimensions_visible d1\n--olap_access_filters\n"
            "region in ('South', 'East')\n",
            R"j(["sales"])j",
            R"j({"calculated_field":["c1","ALL"],"measure":["m1","m1","m2"],"dimension":["d1","Block A","d1"],
                     "access_filters":{"region":[["North"],["South"],["East"]]},"have_access":true})j"},
        RoleCase{"OnlyTheApplyingBlockIsRead",
                 "--olap_user_role\n--olap_user_groups other\n"
                 "--olap_user_role\n--olap_user_groups g\n--olap_calculated_fields_visible all\n"
                 "--olap_measures_visible--olap_dimensions_visible x\n--olap_access_filters\n",
                 R"j(["g"])j",
                 R"j({"calculated_field":["all"],"measure":[""],"dimension":["x"],"access_filters":{},
                     "have_access":true})j"},
        RoleCase{"FilterLines",
                 // two cases of one alias are two keys; a comment stays in the value; a line of one
                 // character is skipped; a second directive ends the filter lines; backtick-free values
                 "--olap_user_role\n--olap_user_groups g\n--olap_calculated_fields_visible all\n"
                 "--olap_measures_visible all\n--olap_dimensions_visible all\n"
                 "--olap_access_filters Region in ('North')\n  )\nregion in ('South') -- east\n"
                 "city in (\"Paris\", Rome)\n--olap_access_filters\nyear in ('2024')\n",
                 R"j(["g"])j",
                 R"j({"calculated_field":["all"],"measure":["all"],"dimension":["all"],
                     "access_filters":{"Region":[["North"]],"region":[["South -- east"]],
                                       "city":[["\"Paris\""],["Rome"]]},
                     "have_access":true})j"},
        RoleCase{"EmptyFilterValuesAdmitNothing",
                 // an empty value names no member; an alias left without values admits no row, unless
                 // another line on it names some
                 "--olap_user_role\n--olap_user_groups g\n--olap_calculated_fields_visible all\n"
                 "--olap_measures_visible all\n--olap_dimensions_visible all\n--olap_access_filters\n"
                 "region in ('North', )\ncity in (,)\nbrand in ('', ' ')\nyear in (,)\nyear in ('2024')\n",
                 R"j(["g"])j",
                 R"j({"calculated_field":["all"],"measure":["all"],"dimension":["all"],
                     "access_filters":{"region":[["North"]],"city":["[All]"],"brand":["[All]"],
                                       "year":[["2024"]]},
                     "have_access":true})j"}),
    [](const auto& info) { return std::string(info.param.name); });

// An error is raised only for a block that can't be read; a user whom no block names is refused
// access by the result, without an exception.
TEST(Roles, RefuseUnreadableBlocks) {
    // Everything a block needs after its groups. It ends with the filter directive and a line
    // break, so text appended to it is read as filter lines.
    const std::string full = "--olap_calculated_fields_visible all\n--olap_measures_visible all\n"
                             "--olap_dimensions_visible all\n--olap_access_filters\n";
    // A block without groups fails for every user, also for one it could never apply to.
    EXPECT_THROW(access("--olap_user_role\n--olap_user_groups g\n" + full + "--olap_user_role x\n" + full,
                        Value::array({"g"})),
                 OlapError);
    // A block missing a directive fails only for the users it applies to.
    const std::string no_dimensions = "--olap_user_role\n--olap_user_groups g\n--olap_calculated_fields_visible all\n"
                                      "--olap_measures_visible all\n--olap_access_filters\n";
    // The next two checks use the same text: a member of g reaches the missing directive and
    // fails, while for h the block is passed over and the answer is simply no access.
    EXPECT_THROW(access(no_dimensions, Value::array({"g"})), OlapError);
    EXPECT_FALSE(access(no_dimensions, Value::array({"h"}))["have_access"].get<bool>());
    // The filter directive is required too, even though it may stand with no lines below it, as in
    // the table.
    EXPECT_THROW(access("--olap_user_role\n--olap_user_groups g\n--olap_calculated_fields_visible all\n"
                        "--olap_measures_visible all\n--olap_dimensions_visible all\n",
                        Value::array({"g"})),
                 OlapError);
    // The separator must be a lower-case "in" with a blank on both sides, so IN and in( are
    // refused. Empty parentheses are an error as well, unlike (,) in the table, which is read as a
    // list of empty values.
    for (const char* line : {"region IN ('North')", "region in('North')", "region in ()"}) {
        SCOPED_TRACE(line);
        // The block applies to the user and is complete, which leaves the appended filter line as
        // the only cause of the error.
        EXPECT_THROW(access("--olap_user_role\n--olap_user_groups g\n" + full + line + "\n", Value::array({"g"})),
                     OlapError);
    }
}

} // namespace
} // namespace qv
