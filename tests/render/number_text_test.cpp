#include "render/number_text.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace qv::render {
namespace {

TEST(DoubleText, ShortestRoundTripInTheReplyForm) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double value;
        std::string text;
    };
    const std::vector<Case> cases = {
        {7, "7.0"},
        {1234, "1234.0"},
        {0.5, "0.5"},
        {1234.5, "1234.5"},
        {-2.25, "-2.25"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {0.0001, "0.0001"},
        {9e-05, "9e-05"},
        {1.5e-07, "1.5e-07"},
        {1.0 / 3, "0.3333333333333333"},
        {999999999999999.0, "999999999999999.0"},
        {1e15, "1000000000000000.0"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e16, "1e+16"},
        {1.2345678901234567e+19, "1.2345678901234567e+19"},
        {-1e100, "-1e+100"},
        {5e-324, "5e-324"},
        {-2.2250738585072014e-308, "-2.2250738585072014e-308"}, // the longest texts
        {-0.00012345678901234567, "-0.00012345678901234567"},
        {-123456789012345.67, "-123456789012345.67"},
        {inf, "INF"},
        {-inf, "-INF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(double_text(c.value), c.text);
        if (std::isfinite(c.value)) {
            EXPECT_EQ(std::strtod(c.text.c_str(), nullptr), c.value); // reads back as the same double
        }
    }
}

TEST(DoubleText, DecimalsAndTheirNeighboursAsTheShortestPositionalText) {
    // Between 0.0001 and 1e15 a number with a fraction is written as the shortest positional text that reads
    // back as it, which the standard library's shortest fixed form also is. Amounts of a few fraction digits
    // (the common cell), their neighbouring doubles, sums that are no short decimal, and the edges of that
    // range, each with both signs.
    auto fixed = [](double d) {
        char buf[64];
        const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
        return std::string(buf, res.ptr);
    };
    std::vector<double> values = {0.0001, 0.00010000000000000002, 0.00015, 0.1, 0.3, 0.1 + 0.2, 0.05, 1234.5,
                                  1234.56, 1800.25, 99999999999.9999, 100000000000.5, 123456789012.3456,
                                  999999999999999.9, 4503599627370495.5, 1.0 / 3, 2.675, 1e-3 * 7};
    std::mt19937_64 random(20);
    for (int i = 0; i < 20000; ++i) {
        const int fraction_digits = 1 + i % 4;
        const double scale = std::pow(10.0, fraction_digits);
        const auto whole = static_cast<double>(random() % 100000000000000ULL >> (random() % 40));
        const double d = whole / scale;
        values.push_back(d);
        values.push_back(std::nextafter(d, 0.0));
        values.push_back(std::nextafter(d, 1e300));
    }
    for (size_t i = 0; i < values.size() && i < 40000; i += 2)
        values.push_back(values[i] + values[i + 1]); // sums of two cells
    for (const double v : values) {
        for (const double d : {v, -v}) {
            if (std::fabs(d) < 1e-4 || std::fabs(d) >= 1e15 || d == std::trunc(d))
                continue;
            ASSERT_EQ(double_text(d), fixed(d)) << fixed(d);
        }
    }
}

TEST(ParseFloatText, ReadsNumbersAsTheEnginesWriteThem) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::string text;
        std::optional<double> value;
    };
    const std::vector<Case> cases = {
        {"12", 12},
        {"  -12.5\t", -12.5},
        {"+.5", 0.5},
        {"5.", 5},
        {"1e3", 1000},
        {"1E-2", 0.01},
        {"1_000.000_1", 1000.0001},
        {"1e1_0", 1e10},
        {"1800.00", 1800},
        {"-0.25", -0.25},
        {"-.5", -0.5},
        {"0.30000000000000004", 0.30000000000000004},
        {"123456789012345678901234567890", 1.2345678901234568e29},
        {"-", std::nullopt},
        {"1.2.3", std::nullopt},
        {"inf", inf},
        {"-Infinity", -inf},
        {"1e400", inf},
        {"1e-400", 0},
        {"", std::nullopt},
        {"abc", std::nullopt},
        {"0x10", std::nullopt},
        {"1__0", std::nullopt},
        {"_1", std::nullopt},
        {"1_", std::nullopt},
        {"1_.5", std::nullopt},
        {"e5", std::nullopt},
        {"1e", std::nullopt},
        {"1 2", std::nullopt},
        {"--1", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_float_text(c.text), c.value);
    }
    const auto nan = parse_float_text(" NaN ");
    ASSERT_TRUE(nan);
    EXPECT_TRUE(std::isnan(*nan));
}

} // namespace
} // namespace qv::render
