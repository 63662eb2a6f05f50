#pragma once
// The SQL parser of python3-sqlglot (ClickHouse dialect), reached through one helper process per server.
//
// The helper is the system's /usr/bin/python3 in isolated mode running a fixed program of ours, started on
// the first parse and spoken to over a socket pair in length-prefixed frames: the SQL text goes over as
// data only. One exchange runs at a time; each is bounded by a timeout. A helper that cannot start, hangs,
// dies or talks nonsense is stopped and the parser stays unavailable for the rest of the process (logged
// once). Answers are remembered by the SHA-256 of the text, so loading the same script again asks nobody,
// and kept (when the options name a place) so that a restarted server asks only about texts it has not seen.
#include "checker/sql_parser.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace qv {

class HelperProcess;

struct SqlglotOptions {
    //! The helper program and its arguments; the default runs the built-in bridge program.
    std::vector<std::string> command;
    //! From starting the helper to its "ready" answer (Python start-up and `import sqlglot`).
    std::chrono::milliseconds start_timeout{10'000};
    //! From sending one text to its answer, for each 256 KiB of the text begun (sqlglot reads about a
    //! megabyte of SQL a second).
    std::chrono::milliseconds parse_timeout{5'000};
    //! Longer texts are not parsed: a rule run that meets one goes without the parser.
    size_t max_text = 1u << 20;
    //! How long a parse waits while other threads use the helper before it goes without the parser.
    std::chrono::milliseconds queue_timeout{10'000};
    //! Remembered answers; the memory is dropped whole when it is full.
    size_t cache_entries = 4096;
    //! Answers kept beyond the process, asked before the helper and told its answers; none when null.
    std::shared_ptr<KeptSqlParses> kept;
};

class SqlglotParser final : public SqlParser {
public:
    explicit SqlglotParser(SqlglotOptions options = {});
    ~SqlglotParser() override;

    SqlParseResult parse(std::string_view sql, SqlParseMode mode) override;

    //! /usr/bin/python3 in isolated mode (no environment variables, no user or current directory on the
    //! module path) with the bridge program as its -c argument.
    static std::vector<std::string> default_command();

private:
    SqlParseResult ask_helper(std::string_view sql, SqlParseMode mode);
    void remember(const std::string& key, const SqlParseResult& result);
    bool start_helper();
    void give_up(const std::string& why, bool expected);

    SqlglotOptions options_;
    std::mutex cache_mutex_;
    std::unordered_map<std::string, SqlParseResult> cache_;
    std::timed_mutex helper_mutex_;  //!< guards helper_; one exchange at a time
    std::unique_ptr<HelperProcess> helper_;
    std::atomic<bool> gone_{false};
};

} // namespace qv
