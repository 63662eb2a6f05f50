// Member keys that read like the names around them, end to end on the demo cube (the test PostgreSQL through
// the Greenplum connector, over HTTP to the real server): a category and a product whose key is the text "All",
// which is a member like any other, never the All member of its hierarchy; and the unique names of Excel's
// named-set query, which Excel sends back as it got them. Every number is checked against hand-written SQL at
// its place in the reply.
#include "common/xml_escape.h"
#include "render/dataset_reader.h"
#include "xmla/demo_fixture.h"
#include "xmla/rowset_reader.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace qv {
namespace {

using namespace testing;

const std::string kProperties = " DIMENSION PROPERTIES PARENT_UNIQUE_NAME,HIERARCHY_UNIQUE_NAME";
const std::string kCellProperties =
    " CELL PROPERTIES VALUE, FORMAT_STRING, LANGUAGE, BACK_COLOR, FORE_COLOR, FONT_FLAGS";
const std::string kFacts = " FROM demo.sales s JOIN demo.products p ON p.product_id = s.product_id ";

std::string execute(const std::string& statement) {
    return envelope("", "<Execute xmlns=\"" + kXmla + "\"><Command><Statement>" + escaping_xml(statement) +
                            "</Statement></Command><Properties><PropertyList><Catalog>demo</Catalog>"
                            "</PropertyList></Properties></Execute>");
}

//! A field on rows, as Excel puts it there.
std::string rows_of(const std::string& hierarchy) {
    return "NON EMPTY Hierarchize({DrilldownLevel({[dimension].[" + hierarchy + "].[All]},,,INCLUDE_CALC_MEMBERS)})" +
           kProperties;
}

//! The sum of the amounts of the sales `where` selects, as the reply writes a number.
std::string amount(const std::string& database, const std::string& where) {
    return normalized(*pg_rows("SELECT sum(s.amount)" + kFacts + "WHERE " + where, database)[0][0]);
}

//! What a reply says, by place: each row member's unique name in axis order, and each cell as its ordinal
//! and value.
struct Placed {
    std::vector<std::string> rows, cells;
    bool operator==(const Placed&) const = default;
};

void PrintTo(const Placed& p, std::ostream* os) {
    *os << "rows:";
    for (const auto& r : p.rows) *os << " " << r;
    *os << " cells:";
    for (const auto& c : p.cells) *os << " " << c;
}

Placed placed(const std::string& reply) {
    const DataSetReader r(reply);
    Placed out;
    const auto members = r.members("Axis1");
    for (const auto& tuple : r.tuples("Axis1")) out.rows.push_back(members.at(0).at(static_cast<size_t>(tuple.at(0))));
    for (const auto& cell : r.cells()) {
        const size_t eq = cell.find('='), bar = cell.find('|');
        out.cells.push_back(cell.substr(0, eq) + "=" + normalized(cell.substr(eq + 1, bar - eq - 1)));
    }
    return out;
}

class MemberKeys : public DemoCube {
protected:
    static void SetUpTestSuite() {
        DemoCube::SetUpTestSuite();
        // A category and a product whose key is the text All, and a product whose name holds both quotes.
        pg_exec("INSERT INTO demo.products VALUES (6, 'All', 'All', 'Acme'), (7, 'Parts', 'Tyre \"Grip\" it''s', 'Acme');"
                "INSERT INTO demo.sales VALUES (10, '2025-04-01', 3, 6, 7, 70.00), (11, '2025-05-01', 1, 7, 1, 8.00);",
                database_);
    }

    std::string ok(const std::string& statement) {
        const std::string reply = ask(execute(statement));
        EXPECT_EQ(description(reply), "(no error)") << reply;
        return reply;
    }
};

// Only the rolled-up marker is the All member: a key "All" filters its own rows in the slicer, stays in a
// subselect's list of members, and Show Details on it returns its rows alone.
TEST_F(MemberKeys, AKeyAllIsAMemberNotTheAllMember) {
    start_real();
    const std::string category_all = "[dimension].[Category].&[All]";
    const std::string in_slicer = "SELECT  FROM [Sales] WHERE (" + category_all + ",[Measures].[Amount])" + kCellProperties;
    EXPECT_EQ(placed(ok(in_slicer)).cells,
              std::vector<std::string>{"0=" + amount(database_, "p.category = 'All'")});
    // Beside the All member of another hierarchy in the slicer.
    EXPECT_EQ(placed(ok("SELECT  FROM [Sales] WHERE ([dimension].[Product].&[All],[dimension].[Country].[All],"
                        "[Measures].[Amount])" + kCellProperties))
                  .cells,
              std::vector<std::string>{"0=" + amount(database_, "p.product_name = 'All'")});

    struct Case {
        std::string name, statement;
        Placed want;
    };
    const std::string bikes = "p.category = 'Bikes'", keyed_all = "p.category = 'All'";
    const std::vector<Case> cases = {
        {"a subselect list holding the key",
         "SELECT {[Measures].[Amount]}" + kProperties + " ON COLUMNS , " + rows_of("Category") +
             " ON ROWS  FROM (SELECT ({[dimension].[Category].&[Bikes]," + category_all +
             "}) ON COLUMNS  FROM [Sales])" + kCellProperties,
         {{"[dimension].[Category].[All]", category_all, "[dimension].[Category].&[Bikes]"},
          {"0=" + amount(database_, bikes + " OR " + keyed_all), "1=" + amount(database_, keyed_all),
           "2=" + amount(database_, bikes)}}},
        {"the key alone in the subselect",
         "SELECT {[Measures].[Amount]}" + kProperties + " ON COLUMNS , " + rows_of("Category") +
             " ON ROWS  FROM (SELECT ({" + category_all + "}) ON COLUMNS  FROM [Sales])" + kCellProperties,
         {{"[dimension].[Category].[All]", category_all},
          {"0=" + amount(database_, keyed_all), "1=" + amount(database_, keyed_all)}}},
        {"the key in the slicer, categories on rows",
         "SELECT {[Measures].[Amount]}" + kProperties + " ON COLUMNS , " + rows_of("Product") +
             " ON ROWS  FROM [Sales] WHERE (" + category_all + ")" + kCellProperties,
         {{"[dimension].[Product].[All]", "[dimension].[Product].&[All]"},
          {"0=" + amount(database_, keyed_all), "1=" + amount(database_, keyed_all)}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(placed(ok(c.statement)), c.want);
    }

    // Show Details on the key's cell: its rows alone.
    const std::string details = ok("DRILLTHROUGH MAXROWS 1000 SELECT FROM [Sales] WHERE ([Measures].[Amount]," +
                                   category_all + ")");
    EXPECT_EQ(rowset_rows(details), sql_rows("SELECT s.amount" + kFacts + "WHERE " + keyed_all, database_));

    // The member list of the key describes a member of the Category level.
    const std::string row = ask(discover("MDSCHEMA_MEMBERS", "<CATALOG_NAME>demo</CATALOG_NAME><CUBE_NAME>Sales"
                                                             "</CUBE_NAME><MEMBER_UNIQUE_NAME>[dimension].[Category]."
                                                             "&amp;[All]</MEMBER_UNIQUE_NAME>"));
    EXPECT_NE(row.find("<MEMBER_TYPE>1</MEMBER_TYPE>"), std::string::npos) << row;
    EXPECT_NE(row.find("<LEVEL_NUMBER>1</LEVEL_NUMBER>"), std::string::npos) << row;
}

// Excel's named-set query: the cell holds the member's unique name as Excel sends it back (escaped for XML
// once), and sent back it selects the member's rows.
TEST_F(MemberKeys, NamedSetNamesComeBackAsExcelSendsThem) {
    start_real();
    struct Case {
        std::string written, name, where;
    };
    const std::vector<Case> cases = {
        {"[dimension].[Category].&[Bikes]", "[dimension].[Category].&[Bikes]", "p.category = 'Bikes'"},
        {"[dimension].[Category].&[All]", "[dimension].[Category].&[All]", "p.category = 'All'"},
        // Inside the quoted expression an MDX string doubles both quotes.
        {"[dimension].[Product].&[Tyre \"\"Grip\"\" it''s]", "[dimension].[Product].&[Tyre \"Grip\" it's]",
         "p.product_name = 'Tyre \"Grip\" it''s'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string reply = ok("WITH MEMBER [Measures].[XL_PT0] AS 'strtomember(\"" + c.written +
                                     "\").UniqueName' SELECT {[Measures].[XL_PT0]} ON 0 FROM [Sales] CELL PROPERTIES "
                                     "VALUE");
        EXPECT_EQ(DataSetReader(reply).cells(), std::vector<std::string>{"0=" + c.name}) << reply;
        EXPECT_EQ(placed(ok("SELECT  FROM [Sales] WHERE (" + c.name + ",[Measures].[Amount])" + kCellProperties)).cells,
                  std::vector<std::string>{"0=" + amount(database_, c.where)});
    }
}

} // namespace
} // namespace qv
