// The process's SQL parser. Kept in a file of its own so that a test binary can put its own in place.
#include "checker/sql_parser.h"
#include "checker/sqlglot_parser.h"
#include "common/log.h"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>

namespace qv {

namespace {
std::mutex kept_mutex;
std::shared_ptr<KeptSqlParses> kept_parses;
} // namespace

void keep_sql_parses_in(std::shared_ptr<KeptSqlParses> kept) {
    std::lock_guard lock(kept_mutex);
    kept_parses = std::move(kept);
}

SqlParser* available_sql_parser() {
    // Built on first use and never destroyed: a worker may still be parsing while the process exits, and
    // the helper ends by itself when our end of its socket closes with the process.
    static SqlParser* const parser = []() -> SqlParser* {
        const char* setting = std::getenv("QUORVAN_SQL_PARSER");
        if (setting && std::string_view(setting) == "off") {
            logger().info("SQL parser turned off by QUORVAN_SQL_PARSER=off");
            return nullptr;
        }
        SqlglotOptions options;
        {
            std::lock_guard lock(kept_mutex);
            options.kept = kept_parses;
        }
        return new SqlglotParser(std::move(options));
    }();
    return parser;
}

} // namespace qv
