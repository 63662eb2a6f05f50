#pragma once
// The optional SQL parser (ClickHouse dialect) behind the checker's two SQL parse rules.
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

//! The process's parser: one sqlglot helper process, started on the first parse. nullptr when the
//! environment variable QUORVAN_SQL_PARSER is "off". When python3-sqlglot is not installed the parser is
//! there but answers Unavailable, and the two rules report nothing.
SqlParser* available_sql_parser();

} // namespace qv
