#pragma once
// The SQL dialect of one engine: the few expressions that generated SQL writes differently per engine.
// Statement translation and SQL assembly take a `const SqlDialect&`; each engine's connector offers its own
// (connectors/connector_<engine>.h), and none of them touches the engine.
#include <string>
#include <string_view>

namespace qv {

class SqlDialect {
public:
    virtual ~SqlDialect() = default;

    // Arguments are SQL expressions, inserted as they are: unquoted and unescaped. These four never fail.

    //! `text` cast to the engine's text type.
    virtual std::string tostring_text(std::string_view text) const = 0;
    //! `true_value` when `condition` holds, else `false_value`.
    virtual std::string iif(std::string_view condition, std::string_view true_value,
                            std::string_view false_value) const = 0;
    //! `value`, or `null_value` when it is NULL; no blank after the comma on any engine.
    virtual std::string if_null(std::string_view value, std::string_view null_value) const = 0;
    //! A case-insensitive LIKE of `column` against the literal `pattern`. Begins with a blank and holds
    //! " ILIKE " or "LIKE LOWER(", by which SQL assembly recognises a member search; no other helper writes
    //! either text. In `pattern` a backslash makes the character after it ("%", "_" or a backslash) match
    //! itself, on every engine: an engine whose LIKE has no default escape character gets an ESCAPE clause.
    virtual std::string ilike(std::string_view column, std::string_view pattern) const = 0;

    //! `text` as a text literal of this engine, quotes included and every special character escaped, so
    //! that the engine reads back exactly `text`. Every literal built from request data or member keys goes
    //! through here. A literal never spans lines: SQL assembly re-indents the lines of what it builds.
    //! Throws std::invalid_argument for a text the engine cannot hold (a NUL on PostgreSQL).
    virtual std::string quote_literal(std::string_view text) const = 0;
};

//! `text` between single quotes with a backslash before every quote and backslash, and line breaks written
//! as \n and \r: the literal form of the engines whose strings take backslash escapes (ClickHouse,
//! Snowflake). No literal spans lines, so re-indenting the SQL around it never changes its text.
inline std::string backslash_quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '\'';
    for (const char c : text) {
        if (c == '\n' || c == '\r') {
            out += c == '\n' ? "\\n" : "\\r";
            continue;
        }
        if (c == '\\' || c == '\'') out += '\\';
        out += c;
    }
    out += '\'';
    return out;
}

//! `text` as part of an ilike pattern in which it matches only itself: a backslash before every "%", "_"
//! and backslash. The result still goes through quote_literal.
inline std::string like_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c == '%' || c == '_' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

} // namespace qv
