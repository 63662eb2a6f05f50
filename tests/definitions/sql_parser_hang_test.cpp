// The definition store with an SQL parser whose helper hangs: every load is answered, without the parser's
// warnings, after one bounded wait in the whole process, and the stop is logged once.
#include "checker/sqlglot_parser.h"
#include "connectors/log_capture.h"
#include "definitions/db_methods.h"

#include <gtest/gtest.h>

#include <thread>

namespace qv {

// This binary's parser in place of the process's one: a helper that is ready and then never answers.
SqlParser* available_sql_parser() {
    static SqlglotParser parser([] {
        SqlglotOptions o;
        o.command = {"/usr/bin/python3", "-I", "-c",
                     "import sys, time\n"
                     "sys.stdout.buffer.write(b'R\\0\\0\\0\\0'); sys.stdout.buffer.flush()\n"
                     "time.sleep(60)\n"};
        o.parse_timeout = std::chrono::milliseconds(300);
        return o;
    }());
    return &parser;
}

namespace {

const std::string kScript = "--olap_source sales\n"
                            "SELECT\n"
                            "--olap_measures\n"
                            "  SUM((q) AS sales_sum_q\n"
                            "FROM f\n"
                            "--olap_jinja\n"
                            "{{ sql_text | replace('FROM f', 'FROM f WHERE (') }}\n";

TEST(DefinitionStoreWithAHangingParser, EveryLoadIsAnsweredAndTheStopLoggedOnce) {
    testing::LogCapture log;
    std::vector<std::thread> workers;
    std::vector<std::vector<std::string>> found(8);
    for (size_t w = 0; w < found.size(); ++w)
        workers.emplace_back([&, w] {
            for (int i = 0; i < 3; ++i) {
                const Value d = DB_METHODS().get_cube_definition(kScript, "alice", Value::array());
                for (const auto& issue : d.at("syntax_problem_list")) found[w].push_back(issue.at("check_id"));
            }
        });
    for (auto& t : workers) t.join();
    for (const auto& ids : found)  // the other rules still report; the parser's two stay silent
        EXPECT_EQ(ids, std::vector<std::string>(3, "CHK_TRANSLATION_PRESENT"));
    size_t warnings = 0;
    for (const auto& l : log.lines()) {
        if (l.level < spdlog::level::warn) continue;
        ++warnings;
        EXPECT_EQ(l.message.rfind("SQL parser stopped (no answer within 300ms)", 0), 0u) << l.message;
    }
    EXPECT_EQ(warnings, 1u);
}

} // namespace
} // namespace qv
