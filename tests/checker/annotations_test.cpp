/*
 * Pins down how annotations are read out of one line of script text. A table of lines drives the
 * reader for a single named marker, checking both whether the marker was found and the raw text
 * that follows it. A second test runs the parser for a whole line, which gathers the valued
 * annotations and the hide flag into one result. Both work on plain strings and share no state.
 */
#include "checker/annotations.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qv {
namespace {

// Presence and value are kept apart because a marker with nothing readable after it is still
// present. `a AS b --translation=` gives true and "", while `a AS b` gives false and no value at
// all.
struct AnnotationCase {
    std::string line;
    std::string name;
    bool present;
    std::optional<std::string> value;
};

TEST(ExtractAnnotation, ReadsValuesAsWritten) {
    // Expected values keep their delimiters, closed or not. The rules depend on this: one of them
    // warns when a translation is wrapped in something other than backticks.
    const std::vector<AnnotationCase> cases = {
        {"a AS b", "translation", false, std::nullopt},
        {"a AS b --translation=`Sales`", "translation", true, "`Sales`"},
        {"a AS b --translation='Sales'", "translation", true, "'Sales'"},
        {"a AS b --translation=\"Sales\"", "translation", true, "\"Sales\""},
        {"a AS b --translation=``", "translation", true, "``"},
        {"a AS b --translation=", "translation", true, ""},
        {"a AS b --translation= `Sales`", "translation", true, ""},
        {"a AS b --translation=\t`Sales`", "translation", true, ""},
        // A marker followed at once by the next annotation leaves the first empty and reads the second.
        {"a AS b --translation=--format=`0.0`", "translation", true, ""},
        {"a AS b --translation=--format=`0.0`", "format", true, "`0.0`"},
        {"a AS b --format=-x", "format", true, ""},
        // An unclosed delimiter runs to its next occurrence, or to the end with the trailing blanks.
        {"a AS b --translation=`Sales --format=`0`", "translation", true, "`Sales --format=`"},
        {"a AS b --translation=`Sales   ", "translation", true, "`Sales   "},
        {"a AS b --relationship=`", "relationship", true, "`"},
        // A bare value ends at the first white space of any kind; a leading no-break space gives "".
        {"a AS b --folder=Top --hide", "folder", true, "Top"},
        {"a AS b --folder=Top\u3000Sub", "folder", true, "Top"},
        {"a AS b --folder=\u00A0Top", "folder", true, ""},
        {"a AS b --folder=Отдел", "folder", true, "Отдел"},
        // The marker is exact and the first one counts, wherever it stands.
        {"a AS b --Translation=`Sales`", "translation", false, std::nullopt},
        {"a AS b --translation =`Sales`", "translation", false, std::nullopt},
        {"a AS b --translation=`A` --translation=`B`", "translation", true, "`A`"},
        {"'--format=x' AS b", "format", true, "x'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line + " / " + c.name);
        const AnnotationValue a = _extract_annotation(c.line, c.name);
        EXPECT_EQ(a.present, c.present);
        EXPECT_EQ(a.value, c.value);
    }
}

TEST(ParseAnnotations, ReadsAllFiveAndTheHideFlag) {
    const Annotations none = _parse_annotations("sum(x) AS y");
    // Each operand tests presence, not emptiness, so an annotation wrongly read as present but
    // empty would fail here too.
    EXPECT_FALSE(none.translation || none.format || none.hierarchy || none.relationship || none.folder);
    EXPECT_FALSE(none.hide);

    // Four values are delimited and the folder is bare, so F has to stop at the blank for `--hide`
    // to be left out of it.
    const Annotations all = _parse_annotations(
        "x AS y --translation=`T` --format=`0` --hierarchy=`H` --relationship=`one-table` --folder=F --hide");
    EXPECT_EQ(all.translation, "`T`");
    EXPECT_EQ(all.format, "`0`");
    EXPECT_EQ(all.hierarchy, "`H`");
    EXPECT_EQ(all.relationship, "`one-table`");
    EXPECT_EQ(all.folder, "F");
    EXPECT_TRUE(all.hide);

    struct HideCase {
        std::string line;
        bool hide;
    };
    // The flag counts only when no word character follows: `=` or the end of the line will do, but
    // a letter or underscore will not, and the Cyrillic case shows that letters outside ASCII
    // count as well. Delimited values are not skipped, so `--hide` inside a translation still sets
    // the flag.
    for (const auto& c : std::vector<HideCase>{{"x AS y --hide", true},
                                               {"x AS y --hide=1", true},
                                               {"x AS y --translation=`--hide`", true},
                                               {"x AS y --hidden", false},
                                               {"x AS y --hide_me", false},
                                               {"x AS y --hideЯ", false},
                                               {"x AS y --HIDE", false}}) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(_parse_annotations(c.line).hide, c.hide);
    }
}

} // namespace
} // namespace qv
