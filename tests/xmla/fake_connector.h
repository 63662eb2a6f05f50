/*
 * Serves a connector's metadata calls from maps that a test fills in beforehand. Each metadata
 * getter first passes through hit(), which counts the call and runs any failure planted for that
 * operation, and then looks up its answer. The catalog is held by reference, so a test can change
 * answers or failures between calls and read the counts afterwards. The entry points for SQL and
 * cube scripts throw std::logic_error instead of answering.
 */
#pragma once
// A connector over hand-written catalog metadata that counts its calls, for the front end's unit tests.
#include "common/errors.h"
#include "connectors/connector.h"

#include <functional>
#include <map>
#include <stdexcept>

namespace qv::testing {

struct FakeCatalog {
    std::vector<std::string> databases;
    std::map<std::string, std::vector<std::string>> cubes; //!< catalog -> cube names
    std::map<std::string, Value> field_lists;              //!< catalog + "/" + cube -> FieldList
    std::map<std::string, Value> definitions;              //!< catalog + "/" + cube -> CubeDefinition
    //! Thrown instead of answering, keyed by operation ("databases", "cubes", "fields", "definition").
    std::map<std::string, std::function<void()>> failures;
    // Counts attempts, including those that end in a planted failure; an operation not yet called
    // has no entry.
    std::map<std::string, int> calls;
};

//! A dialect that quotes like an engine whose literals honour backslashes.
class FakeDialect final : public SqlDialect {
public:
    std::string tostring_text(std::string_view text) const override { return "CAST(" + std::string(text) + ")"; }
    std::string iif(std::string_view c, std::string_view t, std::string_view f) const override {
        return "IF(" + std::string(c) + ", " + std::string(t) + ", " + std::string(f) + ")";
    }
    std::string if_null(std::string_view v, std::string_view n) const override {
        return "IFNULL(" + std::string(v) + "," + std::string(n) + ")";
    }
    std::string ilike(std::string_view col, std::string_view p) const override {
        return " " + std::string(col) + " ILIKE " + std::string(p);
    }
    // Doubles both quotes and backslashes, so a'b\c comes out as 'a''b\\c'.
    std::string quote_literal(std::string_view text) const override {
        std::string out = "'";
        for (const char ch : text) {
            if (ch == '\'' || ch == '\\')
                out += ch;
            out += ch;
        }
        return out + "'";
    }
};

class FakeConnector : public DbConnector {
public:
    // Keeps a reference, not a copy, so the catalog must outlive the connector.
    explicit FakeConnector(FakeCatalog& catalog)
        : c_(catalog) {}

    std::string name() const override { return "Fake"; }
    const SqlDialect& dialect() const override { return dialect_; }

    std::vector<std::string> get_database_list() override {
        hit("databases");
        return c_.databases;
    }
    std::vector<std::string> get_tables_list(const std::string& database) override {
        hit("cubes");
        // A database without an entry makes at() throw std::out_of_range; to give a database no
        // cubes, map it to an empty vector.
        return c_.cubes.at(database);
    }
    Value get_cube_definition(const std::string& database, const std::string& table_name, const std::string&,
                              const Value&) override {
        hit("definition");
        // The last two arguments are ignored, so one stored definition answers whatever is passed
        // in them.
        return c_.definitions.at(database + "/" + table_name);
    }
    Value get_field_list(const std::string& database, const std::string& table_name, const std::string&,
                         const Value&) override {
        hit("fields");
        return c_.field_lists.at(database + "/" + table_name);
    }
    void sql_request_into(ResultSink&, const std::string&, const std::string&, const std::string&,
                          const std::optional<std::string>&) override {
        throw std::logic_error("no SQL in these tests");
    }

private:
    void open_connection() override {}
    std::optional<std::string> read_cube_script(const std::string&, const std::string&) override {
        throw std::logic_error("definitions are given whole");
    }
    void fetch(const std::string&, ResultSink&) override { throw std::logic_error("no SQL in these tests"); }

    // Must run before the lookup, so that a planted failure wins even when the catalog has no
    // answer. If the planted function returns without throwing, the getter goes on to answer
    // normally.
    void hit(const std::string& op) {
        ++c_.calls[op];
        if (const auto it = c_.failures.find(op); it != c_.failures.end())
            it->second();
    }
    FakeDialect dialect_;
    FakeCatalog& c_;
};

} // namespace qv::testing
