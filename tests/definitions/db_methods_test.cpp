/*
 * Checks the static text helpers that guard identifiers and normalise query text, and the member
 * formatter that returns its input as is. Each test runs a table of inputs against exact results,
 * down to the wording of the error.
 */
#include "definitions/db_methods.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace qv {
namespace {

TEST(DbMethods, SafeIdentifierReturnsGoodNames) {
    for (const char* name : {"sales", "my_schema.sales", "a$b", "A9_"}) EXPECT_EQ(DB_METHODS::safe_identifier(name), name);
}

TEST(DbMethods, SafeIdentifierRefusesEverythingElse) {
    // The message shows the name quoted and escaped: single quotes by default, double quotes if it
    // holds only an apostrophe, and an escaped apostrophe if it holds both kinds. Control
    // characters are escaped, while accented letters stay readable.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "Invalid identifier: ''"},
        {"my db", "Invalid identifier: 'my db'"},
        {"o'hara", "Invalid identifier: \"o'hara\""},
        {"a-b", "Invalid identifier: 'a-b'"},
        {"a;b", "Invalid identifier: 'a;b'"},
        {"abc\n", "Invalid identifier: 'abc\\n'"},
        {"abc ", "Invalid identifier: 'abc '"},
        {"x\"y'", "Invalid identifier: 'x\"y\\''"},
        {"a\\b\t\x01", "Invalid identifier: 'a\\\\b\\t\\x01'"},
        {"\u00e9t\u00e9", "Invalid identifier: '\u00e9t\u00e9'"},
    };
    for (const auto& [name, message] : cases) {
        SCOPED_TRACE(name);
        try {
            DB_METHODS::safe_identifier(name);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(e.what(), message);
        }
    }
}

TEST(DbMethods, ViewQueryFormatRewritesMarkersAnywhere) {
    // Matching ignores case and word boundaries, so "somewhere else" becomes "someWHERE else".
    // Blanks must match exactly: two blanks inside "left  join", or a tab after "where", leave the
    // text alone.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a Left Join b LEFT join c left JOIN d", "a LEFT JOIN b LEFT JOIN c LEFT JOIN d"},
        {"Where x", "WHERE x"},
        {"--OLAP_CUBE --Olap_Jinja", "--olap_cube --olap_jinja"},
        {"left  join where\nwhere\t--OLAP_SOURCE", "left  join where\nwhere\t--OLAP_SOURCE"},
        {"somewhere else, theft left joined", "someWHERE else, theft LEFT JOINed"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(DB_METHODS::view_query_format(text), expected);
}

TEST(DbMethods, SqlFormatChangesNothing) {
    const DB_METHODS dbm;
    EXPECT_EQ(dbm.sql_format(""), "");
    EXPECT_EQ(dbm.sql_format("select 1\n -- x"), "select 1\n -- x");
}

} // namespace
} // namespace qv
