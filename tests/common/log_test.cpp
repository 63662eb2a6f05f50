// Escaping of outside values for the log: no value can start a record of its own.
#include "common/log.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

struct EscapeCase {
    std::string name, input, expected;
};

TEST(LogEscape, ControlCharactersBecomeEscapes) {
    const std::vector<EscapeCase> cases = {
        {"plain text and backslashes stay", "CORP\\alice [Date].&[2024]", "CORP\\alice [Date].&[2024]"},
        {"a forged record stays on its line", "x\n2026-12-17 23:59:59,000 INFO forged",
         "x\\n2026-12-17 23:59:59,000 INFO forged"},
        {"carriage return, tab, other C0 and DEL", "a\rb\tc\x01\x1b[31md\x7f", "a\\rb\\tc\\x01\\x1b[31md\\x7f"},
        {"C1 controls and the Unicode line separators", "a\xc2\x85" "b\xe2\x80\xa8" "c\xe2\x80\xa9",
         "a\\u0085b\\u2028c\\u2029"},
        {"text outside ASCII stays", "Продажи — €", "Продажи — €"},
        {"bytes that are no UTF-8", "a\xff\xc3", "a\\xff\\xc3"},
        {"NUL", std::string("a\0b", 3), "a\\x00b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(log_escape(c.input), c.expected);
    }
}

TEST(LogLines, KeepsLinesButNoLineLooksLikeARecord) {
    EXPECT_EQ(log_lines("SELECT a\n\tFROM t\r\nWHERE x = 'a\x1b'"), "SELECT a\n\tFROM t\\r\nWHERE x = 'a\\x1b'");
    EXPECT_EQ(log_lines("WHERE m = 'x\n2026-12-17 23:59:59,000 INFO forged'\n2026 AS y"),
              "WHERE m = 'x\\n2026-12-17 23:59:59,000 INFO forged'\n2026 AS y");
}

} // namespace
} // namespace qv
