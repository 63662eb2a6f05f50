#include "mdx/mdx_text.h"

#include "common/errors.h"
#include "common/regex.h"

#include <gtest/gtest.h>

namespace qv::mdx {
namespace {

using Strings = std::vector<std::string>;

TEST(MatchParen, EndsWhereDepthReturnsToZero) {
    struct Case {
        std::string_view text;
        size_t open_idx, expected;
    };
    for (const Case& c : {
             Case{"f(a(b)c)d", 1, 8},
             Case{"f(a(b", 1, 5},      // never closes: the length
             Case{"a)b(c)", 0, 6},     // depth -1, back to 0 on "(" without ending, never 0 after a ")"
             Case{"()", 0, 2},
             Case{"x(é(ü)ß)y", 1, 11},  // byte offsets over multi-byte characters
             // A bracketed name is passed over: its parentheses and doubled "]]" belong to it.
             Case{"f(a[)]b)c", 1, 8},
             Case{"f([x]])(])d)", 1, 10},
             Case{"f([x)", 1, 5},       // a name that never closes takes the rest
         }) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(match_paren(c.text, c.open_idx), c.expected);
    }
}

TEST(RemoveCalls, CutsEveryCallWithItsArguments) {
    struct Case {
        std::string_view text, func, expected;
    };
    for (const Case& c : {
             Case{"{DrilldownMember({x}, {y})}, z", "DrilldownMember", "{}, z"},
             Case{"XDrilldownMember(q)", "DrilldownMember", "X"},  // found at the end of a longer word
             Case{"a, DrilldownMember({x}, {y}", "DrilldownMember", "a, "},  // never closes: rest goes
             Case{"DrilldownMember(DrilldownMember(a), b), c", "DrilldownMember", ", c"},
             Case{"f(a), f(b), g(c)", "f", ", , g(c)"},
             Case{"no calls", "f", "no calls"},
             // A removal that joins two halves of the name makes a new call, which goes too.
             Case{"DrilldownDrilldownMember(x)Member(y)z", "DrilldownMember", "z"},
             // Keys holding parentheses end no call.
             Case{"{DrilldownMember({x}, {[dimension].[H].[L].&[a(]]]})}, z", "DrilldownMember", "{}, z"},
             Case{"DrilldownMember({[dimension].[H].[L].&[)]}), z", "DrilldownMember", ", z"},
         }) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(remove_calls(c.text, c.func), c.expected);
    }
}

TEST(SplitArgsTop, SplitsAtTopLevelCommasOnly) {
    struct Case {
        std::string_view text;
        Strings expected;
    };
    for (const Case& c : {
             Case{"{a, b}, [c], f(d, e)", {"{a, b}", " [c]", " f(d, e)"}},
             Case{"", {}},
             Case{"a", {"a"}},
             Case{",a", {"", "a"}},
             Case{"a,,b", {"a", "", "b"}},
             Case{"a,", {"a"}},               // the final empty piece is dropped
             Case{"a), b", {"a), b"}},        // below depth 0 commas do not split
             Case{"(a], b", {"(a]", " b"}},   // a stray "]" lowers the counter
             // A bracketed name is one piece whatever it holds.
             Case{"{[a]],b]}, [c(], d", {"{[a]],b]}", " [c(]", " d"}},
             Case{"[x, y", {"[x, y"}},         // never closes
         }) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(split_args_top(c.text), c.expected);
    }
}

TEST(StripDrilldownLevels, ReplacesCallsByFirstArgumentAndCollectsLevels) {
    struct Case {
        std::string_view text, expected_text;
        Strings expected_levels;
    };
    for (const Case& c : {
             Case{"DrilldownLevel({[dimension].[Geo].[Country].Members}, [dimension].[Geo].[Country], "
                  "INCLUDE_CALC_MEMBERS)",
                  "{[dimension].[Geo].[Country].Members}",
                  {"Country"}},
             Case{"DrilldownLevel({s}, {[dimension].[Geo].[Country]})", "{s}", {"Country"}},
             Case{"DrilldownLevel({s},  \n{ [dimension].[Geo].[Country] } )", "{s}", {"Country"}},
             Case{"DrilldownLevel({s}, [dimension].[Geo].&[Europe])", "{s}", {}},
             Case{"DrilldownLevel({s}, [dimension].[Geo].[Country].&[Europe])", "{s}", {}},
             Case{"DrilldownLevel({s}, [dimension].[Geo])", "{s}", {}},
             Case{"DrilldownLevel({s}, [Geo].[Country].[City])", "{s}", {}},
             Case{"a DrilldownLevel() b", "a  b", {}},
             Case{"DrilldownLevel({s})", "{s}", {}},
             // Nested: the outer call goes first, the inner one is found again in what it left.
             Case{"SELECT DrilldownLevel(DrilldownLevel({x}, [dimension].[G].[A]), [dimension].[G].[B]) ON 0",
                  "SELECT {x} ON 0",
                  {"B", "A"}},
             Case{"{x}, DrilldownLevel({y}", "{x}, {y", {}},  // never closes: its argument loses a character
             Case{"{x}, DrilldownLevel({y}é", "{x}, {y}", {}},  // ... a whole character, not a byte
             Case{"no drill", "no drill", {}},
             // Drilled members whose keys hold brackets and parentheses inside the first argument.
             Case{"DrilldownLevel({DrilldownMember({x}, {[dimension].[G].[A].&[x]]],[dimension].[G].[A].&[(]},"
                  "INCLUDE_CALC_MEMBERS)}, [dimension].[G].[B],,,INCLUDE_CALC_MEMBERS)",
                  "{DrilldownMember({x}, {[dimension].[G].[A].&[x]]],[dimension].[G].[A].&[(]},INCLUDE_CALC_MEMBERS)}",
                  {"B"}},
         }) {
        SCOPED_TRACE(c.text);
        const auto [text, levels] = strip_drilldown_levels(c.text);
        EXPECT_EQ(text, c.expected_text);
        EXPECT_EQ(levels, c.expected_levels);
    }
}

// The AllMembers set ends where the statement reader's loose pattern would end it, found without the pattern.
TEST(AllMembersSet, EndsWhereTheLooseFormEnds) {
    const Regex loose(R"(\[dimension\].\[[^\[]*\].\[[^\[]*\].AllMembers)");
    for (const std::string_view text : {
             "[dimension].[Country].[Country].AllMembers",
             "[dimension].[Country].[Country].AllMembers}, x",
             "[dimension].[Country].[Country].Members",
             "[dimension].[Country].&[Germany]",
             "[dimension]x[H]y[L]zAllMembers",            // any one character between the parts
             "[dimension].[H][[L].AllMembers",             // the separator may be a "["
             "[dimension].[H].[L][AllMembers",
             "[dimension].[H]].[L]].AllMembers",           // a name may hold "]"
             "[dimension].[H].[L].AllMembers].AllMembers", // the longest level name
             "[dimension].[H].[L]\n.AllMembers",          // no line feed as separator
             "[dimension].[Stadt].[Straße]éAllMembers",   // a separator of two bytes
             "[dimension].[H]é[L].AllMembers",
             "[dimension].[H.[L].AllMembers",
             "[dimension].[H].[L].AllMember",
             "[dimension].",
             "[dimension]",
         }) {
        SCOPED_TRACE(text);
        const auto m = loose.match(text);
        EXPECT_EQ(all_members_set_end(text, 0), m ? m->end() : std::string_view::npos);
    }
    // At a later position, in a text of many sets: each is found where it starts.
    std::string many;
    for (int i = 0; i < 1000; ++i) many += "[dimension].[H].[L" + std::to_string(i) + "].AllMembers, ";
    const size_t second = many.find("[dimension]", 1);
    EXPECT_EQ(all_members_set_end(many, second), many.find(", ", second));
}

TEST(StatementScanning, HostileTextsGetAnErrorInsteadOfRunningLong) {
    // Deeply nested calls make every rewriting pass move the whole rest of the text.
    std::string nested;
    for (int i = 0; i < 100'000; ++i) nested += "DrilldownLevel(";
    EXPECT_THROW(strip_drilldown_levels(nested), OlapError);
    std::string repeated;
    for (int i = 0; i < 1'000'000; ++i) repeated += "f()";
    EXPECT_THROW(remove_calls(repeated, "f"), OlapError);
    EXPECT_THROW(check_statement_size(std::string(kMaxStatementBytes + 1, ' ')), OlapError);
    EXPECT_NO_THROW(check_statement_size(std::string(kMaxStatementBytes, ' ')));
}

} // namespace
} // namespace qv::mdx
