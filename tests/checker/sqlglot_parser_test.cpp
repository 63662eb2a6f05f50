// The SQL parse rules with python3-sqlglot behind them, the same scripts without it, and helper programs
// that hang, die or count what they are asked.
#include "checker/sqlglot_parser.h"
#include "checker_test_util.h"
#include "connectors/log_capture.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace qv {
namespace {

using namespace testing_checker;
using Status = SqlParseResult::Status;

// The ids of the two rules under test. only() takes this set together with a script, so that the
// registry's result can be compared with the same expected list as a direct sql_parse_issues call.
const std::set<std::string> kSqlRules = {"CHK_JINJA_REPLACE_FUNCS", "CHK_SQL_SQLGLOT"};

//! A helper program written in Python for one test, run like the real one.
SqlglotOptions scripted(const std::string& program, std::chrono::milliseconds parse_timeout = std::chrono::seconds(5)) {
    // The program text goes to the interpreter through -c, and -I keeps PYTHON* variables and the
    // user's site directory out of it. Starting may take 10 s on a slow machine, while a test that
    // wants a hang on a parse passes a short parse_timeout.
    SqlglotOptions o;
    o.command = {"/usr/bin/python3", "-I", "-c", program};
    o.start_timeout = std::chrono::seconds(10);
    o.parse_timeout = parse_timeout;
    return o;
}

// Writes frames as the real helper does.
const std::string kFramePrelude = R"py(
import struct, sys
def answer(kind, text):
    data = text.encode()
    sys.stdout.buffer.write(kind + struct.pack(">I", len(data)) + data)
    sys.stdout.buffer.flush()
def request():
    head = sys.stdin.buffer.read(5)
    if len(head) < 5:
        sys.exit(0)
    return head[:1], sys.stdin.buffer.read(struct.unpack(">I", head[1:])[0]).decode()
)py";

// Start of each expected CHK_JINJA_REPLACE_FUNCS message; the replacement, a dash and the parser's
// error follow. The columns in those errors count from the start of "SELECT " plus the
// replacement: in "SELECT x(" the bracket is character 9, and in "SELECT toDate(field" the last
// token, field, begins at 15.
const std::string kReplace = "olap_jinja replace(): невалидное SQL-выражение: ";

struct RuleCase {
    std::string name, script;
    std::vector<Issue> expected;
};

// The edge cases of the two rules, with the parser's own texts as python3-sqlglot 10.6 writes them.
const std::vector<RuleCase> kRuleCases = {
    {"a replacement that parses", "--olap_cube\n--olap_jinja\n{{ sql_text | replace('field', 'toDate(field)') }}\n",
     {}},
    {"a replacement that does not parse",
     "--olap_cube\n--olap_jinja\n{{ sql_text | replace('field', 'toDate(field') }}\n",
     {W("CHK_JINJA_REPLACE_FUNCS",
        kReplace + "toDate(field — Expecting ). Line 1, Col: 15.\n  SELECT toDate(field", 2, "--olap_cube")}},
    {"double quotes, and a call over three lines",
     "--olap_cube\n\n--olap_jinja\n{{ sql_text | replace(\"f\", \"x(\") | replace(\n  'f',\n  'x('\n) }}\n",
     {W("CHK_JINJA_REPLACE_FUNCS", kReplace + "x( — Expecting ). Line 1, Col: 9.\n  SELECT x(", 3, "--olap_cube"),
      W("CHK_JINJA_REPLACE_FUNCS", kReplace + "x( — Expecting ). Line 1, Col: 9.\n  SELECT x(", 3,
        "--olap_cube")}},
    {"what the pattern does not find, and blank replacements",
     "--olap_cube\n--olap_jinja\n"
     "{{ sql_text | REPLACE('a', 'x(') | replace(col, 'x(') | replace('a', 'x(', 1) }}\n"
     "{{ sql_text | replace('a', '') | replace('a', '   ') }}\n"
     "{{ sql_text | myreplace('a', '  x(  ') }}\n",
     {W("CHK_JINJA_REPLACE_FUNCS", kReplace + "x( — Expecting ). Line 1, Col: 9.\n  SELECT x(", 2,
        "--olap_cube")}},
    {"the cube's calls come first, a source's in text order, whatever any parser raises",
     "--olap_source s\nSELECT 1\n--olap_jinja\n{{ sql_text | replace('a', 'b +') | replace('a', \"d'\") }}\n"
     "--olap_cube\n--olap_jinja\n{{ sql_text | replace('a', 'c(') }}\n",
     {W("CHK_JINJA_REPLACE_FUNCS", kReplace + "c( — Expecting ). Line 1, Col: 9.\n  SELECT c(", 6, "--olap_cube"),
      W("CHK_JINJA_REPLACE_FUNCS",
        kReplace + "b + — Required keyword: 'expression' missing for <class 'sqlglot.expressions.Add'>. "
                   "Line 1, Col: 10.\n  SELECT b +",
        3, "s"),
      W("CHK_JINJA_REPLACE_FUNCS", kReplace + "d' — string index out of range", 3, "s")}},
    {"source SQL: comments and annotations parse, replace() there and the template are not probed, empty "
     "blocks are skipped, blocks of one name are reported apart",
     "--olap_source s\n"
     "SELECT\n"
     "--olap_dimensions\n"
     "  replace('a', 'x(') AS s_a --translation=`A (old)` --format=`#,0`\n"
     ", 'it''s' AS s_b\n"
     "FROM db.t t\n"
     "LEFT JOIN db.u u ON u.id = t.u_id --relationship=`one-table`\n"
     "--olap_jinja\n"
     "{{ sql_text }} {% if ( %}\n"
     "--olap_source empty\n"
     "   \n"
     "\n"
     "--olap_source only\n"
     "--olap_source twice\n"
     "SELECT 1 +\n"
     "--olap_source twice\n"
     "SELECT (\n",
     {W("CHK_SQL_SQLGLOT",
        "SQL (sqlglot): Required keyword: 'expression' missing for <class 'sqlglot.expressions.Add'>. "
        "Line 1, Col: 10.\n  SELECT 1 +",
        std::nullopt, "twice"),
      W("CHK_SQL_SQLGLOT",
        "SQL (sqlglot): Expecting ). Line 1, Col: 8.\n  SELECT (\n\n"
        "Required keyword: 'this' missing for <class 'sqlglot.expressions.Paren'>. Line 1, Col: 8.\n  SELECT (",
        std::nullopt, "twice")}},
};

// Runs all cases against one parser. With parser_answers false each script must give an empty
// list, including those with broken SQL, because a missing parser must not look like a finding.
// The parser may be null.
void expect_cases(SqlParser* parser, bool parser_answers) {
    for (const auto& c : kRuleCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sql_parse_issues(parser, c.script), parser_answers ? c.expected : std::vector<Issue>{});
    }
}

TEST(SqlglotRules, ReportWhatTheParserRejects) {
    // Stops the test here when python3-sqlglot is not installed. Going on would only show every
    // expected warning as missing, as a null parser reports nothing.
    ASSERT_NE(available_sql_parser(), nullptr);
    expect_cases(available_sql_parser(), true);
    // the registry's own rules use the same parser
    for (const auto& c : kRuleCases) EXPECT_EQ(only(kSqlRules, c.script), c.expected) << c.name;
}

TEST(SqlglotRules, ReportNothingWithoutTheParser) {
    // Has to exist before the parsers below are used, so that their messages are captured.
    testing::LogCapture log;
    // the bridge program on a Python that cannot import sqlglot (-S leaves dist-packages off the path),
    // and a python that is not there at all
    SqlglotOptions no_module;
    no_module.command = SqlglotParser::default_command();
    // The option goes directly behind the interpreter, at index 1, because Python reads its own
    // options only before the program it is to run; further back it would be an argument of the
    // helper.
    no_module.command.insert(no_module.command.begin() + 1, "-S");
    SqlglotParser without_sqlglot(no_module);
    expect_cases(&without_sqlglot, false);
    SqlglotOptions missing;
    missing.command = {"/nonexistent/python3"};
    SqlglotParser without_python(missing);
    expect_cases(&without_python, false);
    // A null parser is accepted too and adds no message, which is why three runs over the cases
    // leave two lines in the log.
    expect_cases(nullptr, false);

    std::vector<std::string> infos;
    for (const auto& l : log.lines())
        if (l.message.starts_with("SQL parser")) {
            // A parser that was never there is reported at info level, unlike a helper that
            // started and was then stopped, which the last test expects as a warning.
            EXPECT_EQ(l.level, spdlog::level::info) << l.message;
            infos.push_back(l.message);
        }
    // ASSERT and not EXPECT, as the next checks index into the vector.
    ASSERT_EQ(infos.size(), 2u);  // once per parser, however often it was asked
    EXPECT_EQ(infos[0], "SQL parser not available (ModuleNotFoundError: No module named 'sqlglot'); the SQL "
                        "parse rules of the cube script checker report nothing");
    EXPECT_NE(infos[1].find("/nonexistent/python3 cannot be started"), std::string::npos) << infos[1];
}

TEST(SqlglotParser, TextsAreDataAndTheConversationStaysInStep) {
    using namespace std::string_literals;
    SqlglotOptions o;
    o.parse_timeout = std::chrono::seconds(30);  // the large texts below take a while on a busy machine
    // The limit lies between the two sizes used below: the quoted text of 300,000 x is 300,009
    // bytes long and is sent, the one of 400,000 x is 400,009 bytes long and is refused.
    o.max_text = 400'000;
    SqlglotParser parser(o);
    // The order matters. Each text goes through the same parser after the one before it, so a
    // reply read short or left over would give a later text the wrong status. The second text
    // needs the s suffix: without it the string would end at the NUL byte and the rest would never
    // be tested.
    const std::vector<std::pair<std::string, Status>> texts = {
        {"SELECT 1", Status::Parsed},
        {"SELECT '\0\xff', __import__('os').system('false')"s, Status::Parsed},
        {"SELECT (", Status::Failed},
        {"SELECT 1; SELECT 2", Status::Parsed},
        // texts larger than the socket's buffers
        {"SELECT '" + std::string(300'000, 'x') + "'", Status::Parsed},
        {"SELECT '" + std::string(300'000, 'x'), Status::Failed},
        // over the limit: not sent, and the parser stays
        {"SELECT '" + std::string(400'000, 'x') + "'", Status::Unavailable},
    };
    for (int round = 0; round < 2; ++round)  // the second round comes from memory
        for (const auto& [text, status] : texts) {
            // Only the first 20 characters, or a failure would print hundreds of thousands of x.
            SCOPED_TRACE(text.substr(0, 20));
            EXPECT_EQ(parser.parse(text, SqlParseMode::Statements).status, status);
        }
}

TEST(SqlglotParser, EightThreadsShareOneHelper) {
    SqlglotParser parser;
    std::vector<std::thread> threads;
    // Atomic because all eight threads count into it; it is read only after they are joined.
    std::atomic<int> wrong{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                const bool good = (t + i) % 2 == 0;
                // Each thread has ten texts of its own, five names with and without the closing
                // bracket, and asks for each two or three times. Thread 0 sends "SELECT f0_0()"
                // for i = 0, "SELECT f0_0(" for i = 5 and the first one again for i = 10. New and
                // remembered texts are thus mixed, and an answer handed to the wrong caller shows
                // when one is good and the other is not.
                const std::string sql = fmt::format("SELECT f{}_{}({}", t, i % 5, good ? ")" : "");
                const SqlParseResult r = parser.parse(sql, SqlParseMode::OneStatement);
                if (r.status != (good ? Status::Parsed : Status::Failed)) ++wrong;
                if (!good && r.error.find("Expecting )") != 0) ++wrong;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(SqlglotParser, RemembersAnswersByText) {
    // The helper sends its R frame first, as the parser waits for that before it asks anything.
    // Then it numbers the requests that reach it and puts mode and number into the error, so the
    // error tells whether an answer is new or remembered.
    SqlglotParser parser(scripted(kFramePrelude + R"py(
answer(b"R", "counter")
n = 0
while True:
    mode, text = request()
    n += 1
    answer(b"E", "" if text.endswith("silent") else "%s call %d" % (mode.decode(), n))
)py"));
    const auto ask = [&](const std::string& sql, SqlParseMode mode) { return parser.parse(sql, mode).error; };
    EXPECT_EQ(ask("SELECT a", SqlParseMode::OneStatement), "1 call 1");
    EXPECT_EQ(ask("SELECT b", SqlParseMode::OneStatement), "1 call 2");
    // Still call 1, and the next new question gets call 3: the repeated text never reached the
    // helper.
    EXPECT_EQ(ask("SELECT a", SqlParseMode::OneStatement), "1 call 1");
    // The mode belongs to what is remembered, so the same text in the other mode is asked anew.
    EXPECT_EQ(ask("SELECT a", SqlParseMode::Statements), "N call 3");
    // Texts are compared byte for byte; a trailing space makes a new one.
    EXPECT_EQ(ask("SELECT a ", SqlParseMode::OneStatement), "1 call 4");

    // a failure without a text: no replace() warning, a source warning with an empty tail
    EXPECT_EQ(sql_parse_issues(&parser, "--olap_source s\nSELECT silent\n--olap_jinja\n"
                                        "{{ sql_text | replace('a', 'silent') }}\n"),
              (std::vector<Issue>{W("CHK_SQL_SQLGLOT", "SQL (sqlglot): ", std::nullopt, "s")}));
}

// Answers kept beyond the process, as the session cache keeps them.
class MapKeptParses final : public KeptSqlParses {
public:
    // Returns a copy, so the caller holds nothing inside the map once the lock is released.
    std::optional<SqlParseResult> find(const std::string& key) override {
        std::lock_guard lock(mu);
        const auto it = answers.find(key);
        return it == answers.end() ? std::nullopt : std::optional(it->second);
    }
    void keep(const std::string& key, const SqlParseResult& result) override {
        std::lock_guard lock(mu);
        answers[key] = result;
    }
    // Guards answers in find and keep, as one parser may be used from several threads.
    std::mutex mu;
    std::map<std::string, SqlParseResult> answers;
};

TEST(SqlglotParser, KeptAnswersServeARestartWithoutTheHelper) {
    // Shared between both parsers, so the answers outlive the first one.
    const auto kept = std::make_shared<MapKeptParses>();
    SqlglotOptions counting = scripted(kFramePrelude + R"py(
answer(b"R", "counter")
n = 0
while True:
    mode, text = request()
    n += 1
    answer(b"P" if text.startswith("SELECT") else b"E", "" if text.startswith("SELECT") else "call %d" % n)
)py");
    counting.kept = kept;
    {
        SqlglotParser first(counting);
        EXPECT_EQ(first.parse("SELECT a", SqlParseMode::Statements), (SqlParseResult{Status::Parsed, ""}));
        // The second request, hence "call 2". The same number coming back from the second parser
        // proves that the answer was kept and not made again.
        EXPECT_EQ(first.parse("bad", SqlParseMode::Statements), (SqlParseResult{Status::Failed, "call 2"}));
    }
    EXPECT_EQ(kept->answers.size(), 2u);
    // The restarted server's helper cannot even start: what it has seen comes back as it was answered, and
    // only a text it has not seen needs the parser.
    SqlglotOptions restarted;
    restarted.command = {"/nonexistent/python3"};
    restarted.kept = kept;
    SqlglotParser second(restarted);
    EXPECT_EQ(second.parse("SELECT a", SqlParseMode::Statements), (SqlParseResult{Status::Parsed, ""}));
    EXPECT_EQ(second.parse("bad", SqlParseMode::Statements), (SqlParseResult{Status::Failed, "call 2"}));
    // The text is known, but only in the other mode, so this needs the helper, which cannot start.
    EXPECT_EQ(second.parse("bad", SqlParseMode::OneStatement).status, Status::Unavailable);
    // Unavailable is not kept. If it were, a later run with a working helper would still get it
    // for this text.
    EXPECT_EQ(kept->answers.size(), 2u);
}

// A faulty helper with its time limits. The limit under test is short and the other one ample, so
// that only the intended one can run out; log_text is how the warning must begin.
struct BrokenHelper {
    std::string name, program;
    std::chrono::milliseconds start_timeout, parse_timeout;
    std::string log_text;
};

TEST(SqlglotParser, AHelperThatHangsOrDiesIsStoppedOnceAndTheChecksGoOn) {
    using namespace std::chrono_literals;
    // The first, third and fourth helper report ready and fail on the first request; the second
    // never sends a frame. The 63 in the last text is the character code of the '?' sent as the
    // kind.
    const std::vector<BrokenHelper> helpers = {
        {"hangs on a parse", kFramePrelude + "import time\nanswer(b'R', 'x')\nrequest()\ntime.sleep(60)\n", 10s,
         300ms, "SQL parser stopped (no answer within 300ms)"},
        {"never gets ready", "import time\ntime.sleep(60)\n", 300ms, 5s,
         "SQL parser stopped (no start-up answer within 300ms)"},
        {"dies on a parse", kFramePrelude + "answer(b'R', 'x')\nrequest()\nsys.exit(3)\n", 10s, 5s,
         "SQL parser stopped (the helper exited)"},
        {"talks nonsense", kFramePrelude + "answer(b'R', 'x')\nrequest()\nanswer(b'?', '')\n", 10s, 5s,
         "SQL parser stopped (unexpected answer of kind 63)"},
    };
    for (const auto& h : helpers) {
        SCOPED_TRACE(h.name);
        // Made anew for each helper, so the count of one warning below holds for this helper
        // alone.
        testing::LogCapture log;
        SqlglotOptions o = scripted(h.program, h.parse_timeout);
        // scripted() sets 10 s, which has to be replaced before the parser takes its options.
        o.start_timeout = h.start_timeout;
        SqlglotParser parser(o);
        // the first parse waits for the helper once, bounded by the timeouts ...
        auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(parser.parse("SELECT (", SqlParseMode::Statements).status, Status::Unavailable);
        // For the first helper the bound is 10 s + 300 ms + 2 s = 12.3 s, far below the 60 s it
        // sleeps.
        EXPECT_LT(std::chrono::steady_clock::now() - started, h.start_timeout + h.parse_timeout + 2s);
        // ... and everything after it goes on at once, without the rules' warnings
        started = std::chrono::steady_clock::now();
        for (const auto& c : kRuleCases) EXPECT_EQ(sql_parse_issues(&parser, c.script), std::vector<Issue>{});
        // Would fail if a stopped helper were tried again for each text: the cases hold at least
        // six different replacements, and six waits of 300 ms already take 1.8 s.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
        std::vector<std::string> warnings;
        for (const auto& l : log.lines())
            if (l.level == spdlog::level::warn) warnings.push_back(l.message);
        ASSERT_EQ(warnings.size(), 1u);
        // rfind with position 0 matches only at the start, so this checks a prefix and leaves the
        // rest of the message open.
        EXPECT_EQ(warnings[0].rfind(h.log_text, 0), 0u) << warnings[0];
    }
}

} // namespace
} // namespace qv
