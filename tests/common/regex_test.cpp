#include "common/regex.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(Regex, UnicodeWordClassesAndCaseless) {
    const Regex word(R"((?<!\w)ÉTÉ(?!\w))", {.caseless = true});
    EXPECT_TRUE(word.contains("sum(été)"));
    EXPECT_FALSE(word.contains("étés"));
    EXPECT_FALSE(word.contains("_été"));
}

TEST(Regex, GroupsAndReplace) {
    const Regex re(R"((?<name>\w+)=(\d+))");
    const auto m = re.search("x a=12 b=3");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->group("name"), "a");
    EXPECT_EQ(m->group(2), "12");
    EXPECT_EQ(m->start(), 2u);
    EXPECT_EQ(re.replace("a=1 b=2", R"(\2:\g<name>)"), "1:a 2:b");
    EXPECT_EQ(re.replace("a=1 b=2", "-", 1), "- b=2");
    EXPECT_EQ(Regex(",").split("a,,b"), (std::vector<std::string>{"a", "", "b"}));
}

TEST(Regex, EmptyMatchesAdvanceByCharacter) {
    const Regex empty("");
    EXPECT_EQ(empty.replace("aé", "-"), "-a-é-");
}

TEST(Regex, FullMatchIsWholeText) {
    const Regex id(R"([A-Za-z0-9_$.]+)");
    EXPECT_TRUE(id.full_match("a.b$"));
    EXPECT_FALSE(id.full_match("ab\n"));
}

TEST(Regex, LimitsStopRunawayPatterns) {
    const Regex evil("(a+)+$", {}, {.match_limit = 10'000, .depth_limit = 1'000});
    EXPECT_THROW(evil.search(std::string(40, 'a') + "!"), RegexError);
    EXPECT_THROW(Regex("(unclosed"), RegexError);
}

} // namespace
} // namespace qv
