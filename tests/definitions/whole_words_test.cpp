// Whole-word search of many keys at once must find exactly what searching with "\bKEY\b" finds, and the
// test of whether a join names a source exactly what "(?<!\w)TABLE(?!\w)" finds.
#include "common/regex.h"
#include "common/text.h"
#include "definitions/source_joins.h"
#include "definitions/whole_words.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace qv {
namespace {

// Pieces texts and keys are made of: ASCII word characters and others, "_", "$", letters of other scripts
// (one that upper-cases to two letters), a digit that is no ASCII digit, a superscript, a combining mark
// (no word character), a letter outside the Basic Multilingual Plane, and blanks.
const std::vector<std::string> kPieces = {"A",      "B",  "1", "_",      "$",  " ", "+",       "  ", "AB",
                                          "Ж",      "中", "ß", "\u0663", "²",  "é", "e\u0301", "𝔸",  "·",
                                          "\u00a0", "'",  "(", "A$",     "$1", ".", "ЖA"};

std::string random_text(std::mt19937& rng, size_t max_pieces) {
    std::string s;
    const size_t n = std::uniform_int_distribution<size_t>(0, max_pieces)(rng);
    for (size_t i = 0; i < n; ++i)
        s += kPieces[std::uniform_int_distribution<size_t>(0, kPieces.size() - 1)(rng)];
    return s;
}

TEST(WholeWords, FindWhatWordBoundaryPatternsFind) {
    std::mt19937 rng(7);
    std::vector<std::string> keys = {"", "A", "AB", "$", "A$", "Ж", "ß", " ", "+", "A B", "𝔸", "e\u0301"};
    for (int i = 0; i < 150; ++i)
        keys.push_back(random_text(rng, 3));
    WholeWordIndex index;
    std::vector<Regex> patterns;
    for (size_t id = 0; id < keys.size(); ++id) {
        index.add(keys[id], id);
        patterns.emplace_back("\\b" + Regex::escape(keys[id]) + "\\b");
    }
    std::vector<std::string> texts = {"", "A", " A ", "A$1", "$", "A+B", "ЖA ЖA", "A B", "xA", "𝔸1"};
    for (int i = 0; i < 400; ++i)
        texts.push_back(random_text(rng, 8));
    for (const auto& text : texts) {
        SCOPED_TRACE(py_repr(text));
        std::vector<size_t> expected;
        for (size_t id = 0; id < keys.size(); ++id)
            if (patterns[id].contains(text)) expected.push_back(id);
        EXPECT_EQ(index.find(text), expected);
    }
}

TEST(WholeWords, AKeyFiledTwiceIsFoundUnderBothIds) {
    WholeWordIndex index;
    index.add("NET", 4);
    index.add("NET", 1);
    index.add("NET$", 2);
    EXPECT_EQ(index.find("REVENUE_NET + NET$1"), (std::vector<size_t>{1, 2, 4}));
    EXPECT_EQ(index.find("REVENUE_NET + NET$ + NETS"), (std::vector<size_t>{1, 4}));
    EXPECT_TRUE(index.find("").empty());
}

TEST(WholeWords, WordCharactersAreThoseOfTheRegularExpressions) {
    const Regex word(R"(\A\w\z)");
    for (char32_t c = 1; c < 0x110000; c += c < 0x3000 ? 1 : 97) {
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        std::string one;
        append_utf8(one, c);
        ASSERT_EQ(is_word_char(c), word.contains(one)) << "U+" << std::hex << static_cast<unsigned>(c);
    }
}

TEST(SourceJoins, NameATableAsTheBoundedPatternDoes) {
    std::mt19937 rng(11);
    std::vector<std::string> tables = {"sales s", "A", "$", "shop.x x", "Ж ж", "(A)"};
    for (int i = 0; i < 40; ++i)
        if (std::string t = random_text(rng, 3); !t.empty()) tables.push_back(std::move(t));
    std::vector<std::string> texts = {
        " sales s ON s.id = x.id", " sales  s ON", " xsales s", "A", "A_", "$A$"};
    for (int i = 0; i < 300; ++i)
        texts.push_back(random_text(rng, 8));
    for (const auto& table : tables) {
        const Regex bounded("(?<!\\w)" + Regex::escape(table) + "(?!\\w)");
        for (const auto& text : texts) {
            SCOPED_TRACE(py_repr(table) + " in " + py_repr(text));
            EXPECT_EQ(names_table(text, table), bounded.contains(text));
        }
    }
}

} // namespace
} // namespace qv
