#include "checker/sqlglot_parser.h"

#include "checker/helper_process.h"
#include "common/crypto.h"
#include "common/log.h"

#include <fmt/chrono.h>

#include <array>
#include <cstdint>
#include <exception>

namespace qv {

namespace {

// The bridge program. Frames both ways are one kind byte, a 4-byte big-endian length and that many bytes of
// UTF-8. Requests: "1" (one statement) or "N" (one or more statements) with the SQL text. Answers: first
// "R" (ready, with the version) or "U" (sqlglot cannot be imported, with the reason, then exit); then per
// request "P" (parsed) or "E" with the parser's error text, stripped of the terminal underline codes that
// sqlglot puts around the place of the error.
constexpr const char* kBridgeProgram = R"py(
import re, struct, sys

def main():
    requests, answers = sys.stdin.buffer, sys.stdout.buffer
    sys.stdout = sys.stderr  # nothing the parser prints can get into the answers

    def answer(kind, text):
        data = text.encode("utf-8", "replace")
        answers.write(kind + struct.pack(">I", len(data)) + data)
        answers.flush()

    try:
        import sqlglot
        from sqlglot.errors import ErrorLevel
    except Exception as e:
        answer(b"U", "%s: %s" % (type(e).__name__, e))
        return
    answer(b"R", "sqlglot " + str(getattr(sqlglot, "__version__", "")))
    terminal_codes = re.compile("\x1b\\[[0-9;]*m")
    while True:
        head = requests.read(5)
        if len(head) < 5:
            return
        (size,) = struct.unpack(">I", head[1:])
        text = requests.read(size).decode("utf-8", "replace")
        try:
            if head[:1] == b"1":
                sqlglot.parse_one(text, read="clickhouse", error_level=ErrorLevel.RAISE)
            else:
                sqlglot.parse(text, read="clickhouse", error_level=ErrorLevel.RAISE)
        except Exception as e:
            try:
                message = str(e)
            except Exception:
                message = type(e).__name__
            answer(b"E", terminal_codes.sub("", message))
        else:
            answer(b"P", "")

main()
)py";

constexpr uint32_t kMaxAnswer = 16u << 20;  // far above any error text sqlglot writes

char request_kind(SqlParseMode mode) { return mode == SqlParseMode::OneStatement ? '1' : 'N'; }

std::string frame(char kind, std::string_view data) {
    const auto n = static_cast<uint32_t>(data.size());
    std::string out{kind, static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                    static_cast<char>(n)};
    out.append(data);
    return out;
}

using Io = HelperProcess::Io;

//! One answer frame, or kind kNone when none came.
struct Answer {
    static constexpr char kNone = 0;
    char kind = kNone;
    std::string text;
    Io io = Io::Done;  //!< how the exchange ended
};

Answer read_answer(HelperProcess& helper, HelperProcess::Deadline deadline) {
    std::array<unsigned char, 5> head{};
    if (const Io io = helper.read_exact(reinterpret_cast<char*>(head.data()), head.size(), deadline); io != Io::Done)
        return {Answer::kNone, {}, io};
    const uint32_t n = uint32_t{head[1]} << 24 | uint32_t{head[2]} << 16 | uint32_t{head[3]} << 8 | head[4];
    if (n > kMaxAnswer) return {};
    Answer a{static_cast<char>(head[0]), std::string(n, '\0')};
    if (const Io io = helper.read_exact(a.text.data(), n, deadline); io != Io::Done) return {Answer::kNone, {}, io};
    return a;
}

//! Why a helper that gave `a` instead of the answer it was waiting for is given up.
std::string trouble(const Answer& a, std::chrono::milliseconds timeout, std::string_view awaited) {
    if (a.kind != Answer::kNone) return fmt::format("unexpected answer of kind {}", static_cast<int>(a.kind));
    if (a.io == Io::Closed) return "the helper exited";
    if (a.io == Io::TimedOut) return fmt::format("no {} within {}", awaited, timeout);
    return "an oversized answer";
}

const SqlParseResult kUnavailable{SqlParseResult::Status::Unavailable, {}};

} // namespace

std::vector<std::string> SqlglotParser::default_command() {
    return {"/usr/bin/python3", "-I", "-c", kBridgeProgram};
}

SqlglotParser::SqlglotParser(SqlglotOptions options)
    : options_(std::move(options)) {
    if (options_.command.empty()) options_.command = default_command();
}

SqlglotParser::~SqlglotParser() = default;

SqlParseResult SqlglotParser::parse(std::string_view sql, SqlParseMode mode) {
    if (gone_) return kUnavailable;
    if (sql.size() > options_.max_text) {
        logger().debug("SQL text of {} bytes not parsed: over the parser's limit of {}", sql.size(), options_.max_text);
        return kUnavailable;
    }
    try {
        std::string key = sha256(std::string(1, request_kind(mode)).append(sql));
        {
            std::lock_guard lock(cache_mutex_);
            if (const auto it = cache_.find(key); it != cache_.end()) return it->second;
        }
        if (options_.kept)
            if (std::optional<SqlParseResult> kept = options_.kept->find(key)) {
                remember(key, *kept);
                return *kept;
            }
        std::unique_lock helper_lock(helper_mutex_, options_.queue_timeout);
        if (!helper_lock.owns_lock()) {
            logger().warn("SQL parser busy for more than {}; this check goes without it", options_.queue_timeout);
            return kUnavailable;
        }
        SqlParseResult result = ask_helper(sql, mode);
        helper_lock.unlock();
        if (result.status != SqlParseResult::Status::Unavailable) {
            if (options_.kept) options_.kept->keep(key, result);
            remember(key, result);
        }
        return result;
    } catch (const std::exception& e) {  // a parse never fails its caller: at worst the rules stay silent
        logger().error("SQL parser failed: {}", log_escape(e.what()));
        return kUnavailable;
    }
}

void SqlglotParser::remember(const std::string& key, const SqlParseResult& result) {
    std::lock_guard lock(cache_mutex_);
    if (cache_.size() >= options_.cache_entries) cache_.clear();
    cache_.emplace(key, result);
}

SqlParseResult SqlglotParser::ask_helper(std::string_view sql, SqlParseMode mode) {
    if (gone_ || (!helper_ && !start_helper())) return kUnavailable;
    // One deadline for sending and answering: a helper that stops reading is as stuck as a silent one.
    const auto timeout = options_.parse_timeout * static_cast<long>(1 + sql.size() / (256u << 10));
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    Answer a;
    a.io = helper_->write_all(frame(request_kind(mode), sql), deadline);
    if (a.io == Io::Done) a = read_answer(*helper_, deadline);
    if (a.kind == 'P') return {SqlParseResult::Status::Parsed, {}};
    if (a.kind == 'E') return {SqlParseResult::Status::Failed, std::move(a.text)};
    give_up(trouble(a, timeout, "answer"), false);
    return kUnavailable;
}

bool SqlglotParser::start_helper() {
    try {
        helper_ = std::make_unique<HelperProcess>(options_.command);
    } catch (const std::exception& e) {
        give_up(fmt::format("{} cannot be started: {}", options_.command.front(), e.what()), true);
        return false;
    }
    const Answer a = read_answer(*helper_, std::chrono::steady_clock::now() + options_.start_timeout);
    if (a.kind == 'R') {
        logger().info("SQL parser ready: {} (ClickHouse dialect)", a.text);
        return true;
    }
    if (a.kind == 'U') give_up(a.text, true);
    else give_up(trouble(a, options_.start_timeout, "start-up answer"), false);
    return false;
}

void SqlglotParser::give_up(const std::string& why, bool expected) {
    helper_.reset();
    if (gone_.exchange(true)) return;
    // Without python3-sqlglot installed the parser is simply absent; anything else is a fault to look at.
    if (expected)
        logger().info("SQL parser not available ({}); the SQL parse rules of the cube script checker report nothing",
                      why);
    else
        logger().warn("SQL parser stopped ({}); the SQL parse rules of the cube script checker report nothing "
                      "until the process restarts",
                      why);
}

} // namespace qv
