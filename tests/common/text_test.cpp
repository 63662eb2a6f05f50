#include "common/test_support.h"
#include "common/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

namespace qv {
namespace {

TEST(Text, PythonFloatRepr) {
    const std::vector<std::pair<double, std::string>> cases = {
        {1234.0, "1234.0"}, {1e16, "1e+16"}, {1.5e-7, "1.5e-07"}, {0.1, "0.1"},
        {123456789012345678.0, "1.2345678901234568e+17"}, {1e-5, "1e-05"}, {0.0001, "0.0001"},
        {-2.5, "-2.5"}, {1e22, "1e+22"}, {3.14159, "3.14159"}, {0.0, "0.0"},
    };
    for (const auto& [d, expected] : cases) {
        SCOPED_TRACE(expected);
        EXPECT_EQ(py_float(d), expected);
    }
}

TEST(Text, RoundsHalfToEvenOnTheExactBinaryValue) {
    EXPECT_EQ(round_half_even(2.5), 2.0);
    EXPECT_EQ(round_half_even(-0.5), -0.0);
    EXPECT_EQ(round_half_even(0.125, 2), 0.12);
    EXPECT_EQ(round_half_even(2.675, 2), 2.67);  // 2.675 is stored just below the tie
    EXPECT_EQ(round_half_even(1.005, 2), 1.0);
}

TEST(Text, ReadsNumbersInTheCForm) {
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<std::pair<std::string, std::optional<double>>> cases = {
        {"1.5", 1.5},
        {"-2.25e3", -2250.0},
        {"+7", 7.0},
        {".5", 0.5},
        {"inf", inf},
        {"-Infinity", -inf},
        // Beyond the range of double: infinity or zero, as the C library reads them.
        {"1e400", inf},
        {"-1" + std::string(400, '0'), -inf},
        {"1e-400", 0.0},
        {"0." + std::string(400, '0') + "1", 0.0},
        {"1e99999999999999999999", inf},
        // Only the whole text, in the C form.
        {"", std::nullopt},
        {" 1.5", std::nullopt},
        {"1.5 ", std::nullopt},
        {"1,5", std::nullopt},
        {"1.5x", std::nullopt},
        {"--1", std::nullopt},
        {"+-1", std::nullopt},
        {"0x10", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(read_double(text), expected);
    }
    EXPECT_TRUE(std::isnan(read_double("NaN").value()));

    // The same under a locale whose decimal point is a comma.
    const testing::DecimalCommaLocale comma;
    EXPECT_EQ(read_double("1.5"), 1.5);
    EXPECT_EQ(read_double("1,5"), std::nullopt);
}

TEST(Text, PythonRepr) {
    EXPECT_EQ(py_repr("a'b"), "\"a'b\"");
    EXPECT_EQ(py_repr("a\"b'"), "'a\"b\\''");
    EXPECT_EQ(py_repr(std::string("\0\u200b\u00a0\u00e9\n", 9)), "'\\x00\\u200b\\xa0\u00e9\\n'");
}

TEST(Text, FullUnicodeCaseMapping) {
    EXPECT_EQ(to_upper("stra\u00dfe"), "STRASSE");
    EXPECT_EQ(to_lower("\u01c5"), "\u01c6");
    EXPECT_EQ(to_upper("\u00e9t\u00e9 sum(x)"), "\u00c9T\u00c9 SUM(X)");
    EXPECT_TRUE(equals_ci("\u00c9t\u00e9", "\u00e9T\u00c9"));
    EXPECT_EQ(find_ci("xx \u00e9T\u00e9 yy", "\u00c9t\u00c9"), 3u);
    EXPECT_EQ(find_ci("abc", "d"), std::string_view::npos);
}

TEST(Text, PythonSplittingAndStripping) {
    EXPECT_EQ(splitlines("a\r\nb\vc\x1c" "d\u2028e\n"), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
    EXPECT_EQ(splitlines(""), std::vector<std::string>{});
    EXPECT_EQ(split_ws(" \u3000a b\u00a0 c\x1f"), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(split("", ","), std::vector<std::string>{""});
    EXPECT_EQ(split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(split("a,b,c", ",", 1), (std::vector<std::string>{"a", "b,c"}));
    EXPECT_EQ(strip("\u00a0\t x y \u3000\n"), "x y");
    EXPECT_EQ(char_count("\u00e9a"), 2u);
}

} // namespace
} // namespace qv
