#include "common/test_support.h"
#include "common/utils.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace qv {
namespace {

TEST(Utils, ReplaceIgnoreCase) {
    struct Case { std::string text, from, to, expected; };
    const std::vector<Case> cases = {
        {"Where x where", "where ", "WHERE ", "WHERE x where"},
        {"a.b", ".", "-", "a-b"},
        {"ab", "", "-", "-a-b-"},
        {"ÉTÉ été", "été", "x", "x x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(replace_ignore_case(c.text, c.from, c.to), c.expected);
    }
    EXPECT_EQ(replace_ignore_case_cycle("x", {{"x", "y"}, {"Y", "z"}}), "z");
    EXPECT_EQ(replace_ignore_case_cycle("x", {}), "x");
}

TEST(Utils, Sha1Key) {
    EXPECT_EQ(string_to_hash_sha1("abc"), "qZk-NkcGgWq6PiVxeFDCbJzQ2J0=");
    EXPECT_NE(string_to_hash_sha1("ABC"), string_to_hash_sha1("abc"));
    EXPECT_EQ(string_to_hash_sha1("").size(), 28u);
}

TEST(Utils, JinjaDiff) {
    EXPECT_FALSE(format_jinja_diff("cube", "t", "same", "same"));
    EXPECT_EQ(*format_jinja_diff("cube", "{{ sql_text }} ", "SELECT 1", "SELECT 2"),
              "===== JINJA [cube] =====\n--- template ---\n{{ sql_text }}\n--- diff ---\n--- before\n+++ after\n"
              "@@ -1 +1 @@\n-SELECT 1\n+SELECT 2");
    EXPECT_EQ(*format_jinja_diff("s", "t", "line\n", "line"), "===== JINJA [s] =====\n--- template ---\nt\n--- diff ---\n");
    EXPECT_NE(format_jinja_diff("s", "t", "", "x\ny")->find("@@ -0,0 +1,2 @@\n+x\n+y"), std::string::npos);
    // Changes far apart make two hunks with three lines of context each.
    std::string a, b;
    for (int i = 1; i <= 20; ++i) {
        a += std::to_string(i) + "\n";
        b += (i == 2 || i == 18 ? "X" : std::to_string(i)) + "\n";
    }
    const std::string diff = *format_jinja_diff("s", "t", a, b);
    EXPECT_NE(diff.find("@@ -1,5 +1,5 @@\n 1\n-2\n+X\n 3\n 4\n 5\n@@ -15,6 +15,6 @@"), std::string::npos) << diff;
}

class DumpFiles : public ::testing::Test {
protected:
    testing::TempDir dir;
    std::filesystem::path old = std::filesystem::current_path();
    void SetUp() override {
        std::filesystem::current_path(dir.path());
        std::filesystem::create_directory("log");
    }
    void TearDown() override { std::filesystem::current_path(old); }
};

TEST_F(DumpFiles, NamesAndSwitches) {
    EXPECT_FALSE(write_log("req", "x", false, "str", "alice"));
    EXPECT_FALSE(write_log("ERROR_SQL", "x", false));
    const auto path = write_log("error_sql", "err\n\n--SQL--\n\nSELECT 1", false, "", "alice");
    ASSERT_TRUE(path);
    const std::string name = std::filesystem::path(*path).filename().string();
    EXPECT_EQ(name.size(), 23 + std::string("_error_sql_alice.txt").size()) << name;
    EXPECT_TRUE(name.ends_with("_error_sql_alice.txt"));
    EXPECT_EQ(testing::read_file(*path), "err\n\n--SQL--\n\nSELECT 1");
    const auto req = write_log("req", "a\nb", true, "str", "");
    ASSERT_TRUE(req);
    EXPECT_TRUE(req->ends_with("_req_.txt"));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator("log"), {}), 2);
}

TEST_F(DumpFiles, UserNamesCannotLeaveTheLogFolder) {
    const auto path = write_log("res", "x", true, "str", "../../etc/evil\\name:*");
    ASSERT_TRUE(path);
    EXPECT_EQ(std::filesystem::path(*path).parent_path(), "log");
    EXPECT_TRUE(path->ends_with("_res_.._.._etc_evil_name__.txt")) << *path;
}

TEST_F(DumpFiles, XmlDataIsPrettyPrinted) {
    const auto path = write_log("req", "<a><b>1</b></a>", true, "", "u");
    ASSERT_TRUE(path);
    EXPECT_EQ(testing::read_file(*path), "<a>\n\t<b>1</b>\n</a>\n");
    EXPECT_THROW(write_log("req", "<a>", true, "", "u"), std::runtime_error);
}

} // namespace
} // namespace qv
