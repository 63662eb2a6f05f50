// The text operations that give generated SQL its shape.
#include "sql/sql_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv {
namespace {

using Texts = std::vector<std::string>;

TEST(SqlText, SourceAliasKeepsWordCharactersOfAnyScript) {
    struct Case {
        std::string name, alias;
    };
    for (const Case& c : std::vector<Case>{{"s", "s"},
                                           {"db.sales", "db_sales"},
                                           {"a..b", "a__b"},
                                           {"\"my table\"", "_my_table_"},
                                           {"продажи.факт", "продажи_факт"},
                                           {"", ""}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(_source_alias(c.name), c.alias);
    }
}

TEST(SqlText, DerivedTableAliasIsAlwaysOneName) {
    struct Case {
        std::string table_name, alias;
    };
    for (const Case& c : std::vector<Case>{{"s", "s"},
                                           {"sales", "sales"},
                                           {"\"Sales 2024\"", "\"Sales 2024\""},
                                           {"`sales`", "`sales`"},
                                           {"db.sales", "sales"},
                                           {"\"my db\".\"my.table\"", "\"my.table\""},
                                           {"project.dataset.sales", "sales"},
                                           {"db.2024", "db_2024"},
                                           {"weird-name", "weird_name"}}) {
        SCOPED_TRACE(c.table_name);
        EXPECT_EQ(derived_table_alias(c.table_name), c.alias);
    }
}

TEST(SqlText, ReindentStripsEveryLineAndDropsBlankOnes) {
    EXPECT_EQ(_reindent("", 1), "");
    EXPECT_EQ(_reindent("\n  \n\t\n", 3), "");
    EXPECT_EQ(_reindent("  a\n\n    b  ", 2), "        a\n        b");
    // Lines end at line feeds only (a carriage return before one goes with it): the other separators are
    // characters of a line, as a member key may hold them.
    EXPECT_EQ(_reindent("x\r\n y\rz\x0b" "w\u2028v\u0085u\u2029t", 0), "x\ny\rz\x0b" "w\u2028v\u0085u\u2029t");
    // A literal keeps its text: its line feeds are no line ends, the white space beside them stays.
    EXPECT_EQ(_reindent("'a\n   b  \n\nc'", 1), "    'a\n   b  \n\nc'");
    EXPECT_EQ(_reindent("  x = 'it''s\n ok'  \n  y = '\u2028 '\n", 1), "    x = 'it''s\n ok'\n    y = '\u2028 '");
    // Quoted names and comments: a quote inside them opens no literal.
    EXPECT_EQ(_reindent(" \"it's\" \n -- it's\n /* it's\n */ 'a\n b'", 1),
              "    \"it's\"\n    -- it's\n    /* it's\n    */ 'a\n b'");
    EXPECT_EQ(_reindent("a  b", -1), "a  b");
}

TEST(SqlText, ShiftKeepsIndentationAndBlankLines) {
    EXPECT_EQ(_shift("a\n\n  b", 1), "    a\n\n      b");
    EXPECT_EQ(_shift("a\n   \nb\n", 2), "        a\n   \n        b");
    EXPECT_EQ(_shift("", 1), "");
    EXPECT_EQ(_shift("a\r\n'b\n c\u2028d'\u0085e", 1), "    a\n    'b\n c\u2028d'\u0085e");
}

TEST(SqlText, QualifiedColumnsBecomeInnerSelectItems) {
    struct Case {
        std::string text;
        Texts items;
    };
    for (const Case& c : std::vector<Case>{
             {"sum(s.qty * p.price) + s.qty", {"s.qty as s_qty", "p.price as p_price"}},
             {"t._x_", {"t._x_ as t_x"}},
             {"sum(fact.\"(SD) Delivered KG\")", {"fact.\"(SD) Delivered KG\" as fact_SD_Delivered_KG"}},
             {"db.sales.amount", {"db.sales as db_sales"}},
             {"amount + 1.5 + \"t\".col", {}},
             {"count(*)", {}}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(_extract_and_format_columns(c.text), c.items);
    }
}

TEST(SqlText, AliasColumnsNeedTheAliasAsAWholeName) {
    EXPECT_EQ(_get_alias_columns("LEFT JOIN customers c ON b.customer_id = c.id AND bb.x = 1 AND b.customer_id > 0", "b"),
              (Texts{"b.customer_id"}));
    EXPECT_EQ(_get_alias_columns("ON db.bridge.k = x.k AND xdb.bridge.j = 1", "db.bridge"), (Texts{"db.bridge.k"}));
    EXPECT_EQ(_get_alias_columns("ON a.k = c.k", "b"), (Texts{}));
}

TEST(SqlText, UnqualifiedColumnsOfMeasureExpressions) {
    struct Case {
        std::string expression;
        Texts columns;
    };
    for (const Case& c : std::vector<Case>{
             {"sum(s.amount)", {}},
             {"count(*)", {}},
             {"sum(amount)", {"amount"}},
             {"sum(amount) / NULLIF(sum(qty), 0)", {"amount", "qty"}},
             {"count(DISTINCT customer_id)", {"customer_id"}},
             {"sum(CASE WHEN status = 'it''s done' THEN amount ELSE 0 END)", {"status", "amount"}},
             {"CAST(sum(s.amount) AS DOUBLE PRECISION) + sum(x)::numeric(10, 2)", {"x"}},
             {"sum(\"Net Amount\") + sum(s.\"Gross\") + max(`qty`)", {"\"Net Amount\"", "`qty`"}},
             {"sum(s.x) FILTER (WHERE flag IS NOT NULL AND shipped > CURRENT_DATE - INTERVAL '30 days')",
              {"flag", "shipped"}},
             {"max(EXTRACT(DAY FROM s.d))", {}},
             {"sum(1e3 * rate)", {"rate"}},
             {"sum(сумма)", {"сумма"}}}) {
        SCOPED_TRACE(c.expression);
        EXPECT_EQ(unqualified_columns(c.expression), c.columns);
    }
}

TEST(SqlText, JoinComparisonsCutAtEveryTopLevelAnd) {
    struct Case {
        std::string text;
        std::vector<std::vector<std::string>> comparisons; // left, op, right; parts without one left out
    };
    for (const Case& c : std::vector<Case>{
             {"LEFT JOIN bridge b ON s.account_id = b.account_id", {{" s.account_id ", "=", " b.account_id"}}},
             {"LEFT JOIN t b ON s.x = b.x AND s.d >= b.valid_from and s.d != b.gone",
              {{" s.x ", "=", " b.x "}, {" s.d ", ">=", " b.valid_from "}, {" s.d ", "!=", " b.gone"}}},
             {"LEFT JOIN t b ON (s.x = b.x) AND s.d BETWEEN b.a AND b.z AND b.n <> 'a AND b'",
              {{" b.n ", "<>", " 'a AND b'"}}},
             {"LEFT JOIN t b USING (x)", {}}}) {
        SCOPED_TRACE(c.text);
        std::vector<std::vector<std::string>> got;
        for (const JoinComparison& j : join_comparisons(c.text)) {
            got.push_back({std::string(j.left), std::string(j.op), std::string(j.right)});
            EXPECT_EQ(c.text.substr(j.left_at, j.left.size()), j.left);
            EXPECT_EQ(c.text.substr(j.right_at, j.right.size()), j.right);
        }
        EXPECT_EQ(got, c.comparisons);
    }
}

} // namespace
} // namespace qv
