/*
 * Checks the application logger and the console colouring by their output: bytes in the log file,
 * bytes on a console stream, and text on standard error. The logger tests log inside an inner
 * scope and read the results only once the logger handle has gone out of it. Colouring is also
 * tested as a plain string function, so its line rules are checked without a logger.
 */
#include "host/logging.h"

#include "common/regex.h"
#include "common/test_support.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace qv {
namespace {

constexpr std::string_view ESC = "\x1b";

// The stream stays open for the caller to close. The flush pushes out buffered writes, and the
// rewind goes back from where writing stopped; without it the loop would start at the end and find
// nothing.
std::string read_stream(std::FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    return out;
}

TEST(AppLog, LineFormatByteForByte) {
    testing::TempDir dir;
    const auto file = dir.path() / "app.txt";
    {
        auto lg = make_app_logger({file, spdlog::level::info, nullptr, false});
        lg->info("Quorvan v2.0.14");
        lg->debug("hidden at INFO");
        lg->warn("held");
        lg->error("first line\nsecond line");
    }
    const std::string text = testing::read_file(file);
    // The \A and \z anchors make the pattern cover the whole file, so a line from the debug record
    // would break the match. The line feed inside the error message is kept, and the text after it
    // gets no time stamp.
    const Regex line(R"(\A(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3}) INFO Quorvan v2\.0\.14\n)"
                     R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} WARNING held\n)"
                     R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} ERROR first line\nsecond line\n\z)");
    EXPECT_TRUE(line.contains(text)) << text;

    // A second start on the same day appends.
    {
        auto lg = make_app_logger({file, spdlog::level::debug, nullptr, false});
        lg->debug("now shown");
    }
    const std::string again = testing::read_file(file);
    // Comparing the old length as a prefix catches a start that truncates or rewrites the file.
    EXPECT_EQ(again.substr(0, text.size()), text);
    EXPECT_NE(again.find(" DEBUG now shown\n"), std::string::npos);
}

TEST(AppLog, ConsoleCopyColoursOnlyWhenEnabled) {
    testing::TempDir dir;
    for (const bool colours : {true, false}) {
        SCOPED_TRACE(colours);
        std::FILE* console = std::tmpfile();
        // One file per pass: since a second start appends, a shared file would mix both passes.
        const auto file = dir.path() / (colours ? "c.txt" : "p.txt");
        {
            auto lg = make_app_logger({file, spdlog::level::debug, console, colours});
            lg->debug("===== SQL =====\nSELECT 1");
        }
        const std::string shown = read_stream(console);
        std::fclose(console);
        EXPECT_EQ(shown.find(ESC) != std::string::npos, colours) << shown;
        EXPECT_EQ(testing::read_file(file).find(ESC), std::string::npos);  // the file stays plain
        // The line feed directly after the 1 shows that the statement line is not coloured, as a
        // reset code would stand between them.
        EXPECT_NE(shown.find("SELECT 1\n"), std::string::npos);
    }
}

TEST(AppLog, AFailingSinkLeavesTheOtherWritten) {
    testing::TempDir dir;
    const auto file = dir.path() / "app.txt";
    std::FILE* read_only = std::fopen("/dev/null", "r");  // every write to it fails
    ASSERT_NE(read_only, nullptr);
    ::testing::internal::CaptureStderr();
    {
        auto lg = make_app_logger({file, spdlog::level::info, read_only, false});
        lg->info("still in the file");
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    std::fclose(read_only);
    EXPECT_NE(testing::read_file(file).find("INFO still in the file\n"), std::string::npos);
    EXPECT_NE(err.find("console copy"), std::string::npos) << err;
}

TEST(ConsoleColours, RulesAndDiffLines) {
    const std::string b = "\x1b[1;37m", cyan = "\x1b[36m", green = "\x1b[32m", yellow = "\x1b[33m",
                      magenta = "\x1b[35m", blue = "\x1b[34m", red = "\x1b[31m", reset = "\x1b[0m";
    struct Case {
        std::string in, out;
    };
    // In the first case REQUEST sets the colour of the whole line, prefix included, and the later
    // SQL title changes nothing. In the JINJA record "-x" and "-- comment" turn red, while "---
    // before" and "+++ after" stay plain.
    const std::vector<Case> cases = {
        {"t INFO ===== REQUEST: a / b ===== ===== SQL", b + "t INFO ===== REQUEST: a / b ===== ===== SQL" + reset},
        {"===== MDX =====", cyan + "===== MDX =====" + reset},
        {"a\nb\n===== RESULT (first 20 rows) =====\nc", "a\nb\n" + yellow + "===== RESULT (first 20 rows) =====" + reset + "\nc"},
        {"===== CONTEXT =====", blue + "===== CONTEXT =====" + reset},
        {"+x\n-x\n@@ -1 +1 @@", "+x\n-x\n@@ -1 +1 @@"},  // diff colours only in a JINJA record
        {"t DEBUG ===== JINJA [cube] =====\n--- template ---\n-- comment\n+x\n-x\n--- before\n+++ after\n@@ -1 +1 @@\n\nplain",
         magenta + "t DEBUG ===== JINJA [cube] =====" + reset + "\n--- template ---\n" + red + "-- comment" + reset +
             "\n" + green + "+x" + reset + "\n" + red + "-x" + reset + "\n--- before\n+++ after\n" + cyan +
             "@@ -1 +1 @@" + reset + "\n\nplain"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(color_console_text(c.in, true), c.out);
        EXPECT_EQ(color_console_text(c.in, false), c.in);
    }
}

} // namespace
} // namespace qv
