#pragma once
// Shared fixtures of the MDX tests: a hand-written cube definition and connectors that only speak a dialect.
#include "common/text.h"
#include "common/value.h"
#include "connectors/connector.h"
#include "common/test_support.h"

#include <stdexcept>
#include <string>

namespace qv::testing {

//! Calendar (Year, Quarter, Month), Region (Region), Product (Category, Item), measures Sales and Cost.
inline Value mdx_cube() {
    static const Value cube = Value::parse(read_file(std::string(QV_FIXTURE_DIR) + "/mdx/cube_definition.json"));
    return cube;
}

//! A connector with a dialect and nothing behind it.
class DialectConnector : public DbConnector {
public:
    std::vector<std::string> get_database_list() override { throw std::logic_error("no database"); }
    std::vector<std::string> get_tables_list(const std::string&) override { throw std::logic_error("no database"); }
    Value get_cube_definition(const std::string&, const std::string&, const std::string&, const Value&) override {
        throw std::logic_error("no database");
    }
    ResultTable sql_request(const std::string&, const std::string&, const std::string&,
                            const std::optional<std::string>&) override {
        throw std::logic_error("no database");
    }
};

//! PostgreSQL texts: standard strings, where a quote is doubled and a backslash is an ordinary character.
class GreenplumDialect : public DialectConnector {
public:
    std::string name() const override { return "Greenplum"; }
    std::string tostring_text(std::string_view t) const override { return "CAST(" + std::string(t) + " AS TEXT)"; }
    std::string iif(std::string_view c, std::string_view a, std::string_view b) const override {
        return "CASE WHEN " + std::string(c) + " THEN " + std::string(a) + " ELSE " + std::string(b) + " END";
    }
    std::string if_null(std::string_view v, std::string_view n) const override {
        return "COALESCE(" + std::string(v) + "," + std::string(n) + ")";
    }
    std::string ilike(std::string_view c, std::string_view p) const override {
        return " " + std::string(c) + " ILIKE " + std::string(p);
    }
    std::string quote_literal(std::string_view t) const override { return "'" + replace_all(t, "'", "''") + "'"; }
};

//! ClickHouse texts: string literals honour backslash escapes.
class ClickHouseDialect : public DialectConnector {
public:
    std::string name() const override { return "ClickHouse"; }
    std::string tostring_text(std::string_view t) const override { return "toString(" + std::string(t) + ")"; }
    std::string iif(std::string_view c, std::string_view a, std::string_view b) const override {
        return "if(" + std::string(c) + ", " + std::string(a) + ", " + std::string(b) + ")";
    }
    std::string if_null(std::string_view v, std::string_view n) const override {
        return "ifNull(" + std::string(v) + "," + std::string(n) + ")";
    }
    std::string ilike(std::string_view c, std::string_view p) const override {
        return " " + std::string(c) + " ILIKE " + std::string(p);
    }
    std::string quote_literal(std::string_view t) const override {
        return "'" + replace_all(replace_all(t, "\\", "\\\\"), "'", "\\'") + "'";
    }
};

} // namespace qv::testing
