#pragma once
// The optional SQL parser (ClickHouse dialect) behind the checker's two SQL parse rules.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

//! How much a parse takes from its text.
enum class SqlParseMode {
    OneStatement,  //!< one statement
    Statements,    //!< a text of one or more statements
};

//! What the parser made of one text.
struct SqlParseResult {
    enum class Status {
        Parsed,
        Failed,       //!< a syntax error (or any other failure of the parser on this text)
        Unavailable,  //!< no parser answered: the text is neither good nor bad
    };
    Status status = Status::Parsed;
    std::string error;  //!< the parser's own error text when Failed; may be empty
    bool operator==(const SqlParseResult&) const = default;
};

//! An SQL parser for the ClickHouse dialect that fails at syntax errors instead of ignoring or logging
//! them. Safe to call from several threads at once.
class SqlParser {
public:
    virtual ~SqlParser() = default;
    //! Parses `sql`. Never throws.
    virtual SqlParseResult parse(std::string_view sql, SqlParseMode mode) = 0;
};

//! Answers of the parser kept beyond the process, by a key that names the request (its mode and text). The
//! parse is a pure function of the text, so a restarted server need not ask again. Safe to call from several
//! threads at once; a failure to read or write counts as not kept.
class KeptSqlParses {
public:
    virtual ~KeptSqlParses() = default;
    virtual std::optional<SqlParseResult> find(const std::string& key) = 0;
    virtual void keep(const std::string& key, const SqlParseResult& result) = 0;
};

//! Where the process's parser keeps its answers; set before the first parse (later calls change nothing).
void keep_sql_parses_in(std::shared_ptr<KeptSqlParses> kept);

//! The process's parser: one sqlglot helper process, started on the first parse. nullptr when the
//! environment variable QUORVAN_SQL_PARSER is "off". When python3-sqlglot is not installed the parser is
//! there but answers Unavailable, and the two rules report nothing.
SqlParser* available_sql_parser();

} // namespace qv
