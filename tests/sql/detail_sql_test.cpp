// The pieces of a detail query: the per-row form of measure expressions and the join path from the fact
// source to the sources the query reads.
#include "definitions/cube_model.h"
#include "sql/detail_sql.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace qv {
namespace {

TEST(DetailExpression, AggregatesBecomeTheirPerRowValues) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"SUM(s.qty)", "s.qty"},
        {"  avg ( x ) ", "x"},
        {"min(s.price)", "s.price"},
        {"MAX(\n  s.price\n)", "s.price"},
        {"count(*)", "1"},
        {"COUNT(DISTINCT id)", "1"},
        {"sum(DISTINCT s.qty)", "s.qty"},
        {"sum((a + b) * c)", "(a + b) * c"},
        // Not an aggregate call: unchanged.
        {"s.qty * 2", "s.qty * 2"},
        {"summary(x)", "summary(x)"},
        {"t.sum(x)", "t.sum(x)"},
        {"'sum(' || x", "'sum(' || x"},
        {"x || 'it''s sum(y)'", "x || 'it''s sum(y)'"},
        // Calls inside a larger expression, each one replaced.
        {"SUM(a)/SUM(b)", "(a)/(b)"},
        {"sum(a) / nullif(sum(b), 0)", "(a) / nullif((b), 0)"},
        {"round(sum(s.amount), 2)", "round((s.amount), 2)"},
        {"sum(a) + count(*)", "(a) + 1"},
        // The engines' own aggregates.
        {"uniq(user_id)", "1"},
        {"uniqExact(user_id)", "1"},
        {"countIf(s.qty > 0)", "CASE WHEN s.qty > 0 THEN 1 ELSE 0 END"},
        {"COUNT_IF(s.qty > 0)", "CASE WHEN s.qty > 0 THEN 1 ELSE 0 END"},
        {"sumIf(s.amount, s.kind = 'a,b')", "CASE WHEN s.kind = 'a,b' THEN s.amount END"},
        {"maxIf(s.amount, f(s.x, 1))", "CASE WHEN f(s.x, 1) THEN s.amount END"},
        {"sumIf(a, c) / countIf(c)", "(CASE WHEN c THEN a END) / (CASE WHEN c THEN 1 ELSE 0 END)"},
    };
    for (const auto& [expression, expected] : cases) {
        const auto got = detail_expression(expression);
        ASSERT_TRUE(got) << expression;
        EXPECT_EQ(*got, expected) << expression;
    }
}

TEST(DetailExpression, NoPerRowValueWhereNoneCanBeDerived) {
    for (const std::string expression :
         {"sum(*)", "sum()", "sum(a) / sum( )", "avg(DISTINCT *)", "sumIf(a)", "countIf()", "sumIf(a, b, c)",
          "sum(a", "sum(a) || 'open", "min(a, b)"})
        EXPECT_FALSE(detail_expression(expression)) << expression;
}

TEST(DetailExpression, DeepNestingIsRefusedNotRecursedWithoutEnd) {
    std::string deep;
    for (int i = 0; i < 5000; ++i) deep += "sum(";
    deep += "x";
    for (int i = 0; i < 5000; ++i) deep += ")";
    EXPECT_FALSE(detail_expression(deep));
}

// A cube of sources 1..n whose joins are given as (from, to) pairs in entry order; a join's text names it.
CubeModel graph(int sources, const std::vector<std::pair<int, int>>& edges) {
    Value s = Value::object();
    Value j = Value::object();
    for (int i = 1; i <= sources; ++i) {
        s[std::to_string(i)] = {{"table", "t" + std::to_string(i)}};
        j[std::to_string(i)] = Value::object();
    }
    for (const auto& [from, to] : edges)
        j[std::to_string(from)][std::to_string(to)] = {{"text", "LEFT JOIN " + std::to_string(from) + "-" +
                                                                    std::to_string(to)}};
    Value d = Value::object();
    d["sources"] = std::move(s);
    d["joins"] = std::move(j);
    return CubeModel(std::move(d));
}

TEST(DrillthroughJoins, WalkTakesTheJoinsTowardsNeededSources) {
    constexpr int F = 1, A = 2, B = 3, C = 4;
    struct Case {
        std::string name;
        std::vector<std::pair<int, int>> joins;
        std::set<int> needed;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"only the fact source", {{F, A}, {F, B}}, {F}, ""},
        {"an unneeded branch stays out", {{F, A}, {F, B}}, {F, B}, "LEFT JOIN 1-3"},
        {"two hops through an unneeded source", {{F, A}, {A, B}}, {F, B}, "LEFT JOIN 1-2\nLEFT JOIN 2-3"},
        {"the first way in entry order wins", {{F, A}, {F, B}, {A, B}}, {F, B}, "LEFT JOIN 1-2\nLEFT JOIN 2-3"},
        {"an unreachable source gets no line", {{F, A}}, {F, B}, ""},
        {"cycles end", {{F, A}, {A, F}, {A, B}, {B, A}}, {F, B}, "LEFT JOIN 1-2\nLEFT JOIN 2-3"},
        // C lies on a path back to F (needed) that avoids A and C, so A-C is taken too.
        {"the test below a join ignores what the walk visited",
         {{F, A}, {A, C}, {A, B}, {C, F}},
         {F, B},
         "LEFT JOIN 1-2\nLEFT JOIN 2-4\nLEFT JOIN 2-3"},
        {"joins below one target come before the next target",
         {{F, A}, {F, C}, {A, B}},
         {F, B, C},
         "LEFT JOIN 1-2\nLEFT JOIN 2-3\nLEFT JOIN 1-4"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(collect_drillthrough_joins(graph(4, c.joins), F, c.needed), c.expected) << c.name;
}

TEST(DrillthroughJoins, DenseGraphIsWalkedInPolynomialTime) {
    // Every source joins every other: the paths between two sources are factorially many, the sources 40.
    constexpr int n = 40;
    std::vector<std::pair<int, int>> edges;
    for (int a = 1; a <= n; ++a)
        for (int b = 1; b <= n; ++b)
            if (a != b) edges.emplace_back(a, b);
    std::string expected;
    for (int a = 1; a < n; ++a)
        expected += (a > 1 ? "\n" : "") + ("LEFT JOIN " + std::to_string(a) + "-" + std::to_string(a + 1));
    // The walk goes 1-2, then from 2 to 3 (n lies beyond it), and so on down the chain to n.
    EXPECT_EQ(collect_drillthrough_joins(graph(n, edges), 1, {1, n}), expected);
}

} // namespace
} // namespace qv
