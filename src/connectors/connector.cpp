#include "connectors/connector.h"

#include "common/log.h"
#include "common/text.h"

#include <fmt/format.h>

#include <cmath>
#include <stdexcept>

namespace qv {

namespace {

//! Keeps the first column of each row as text; NULLs are left out.
class FirstColumn final : public ResultSink {
public:
    explicit FirstColumn(std::vector<std::string>& out)
        : out_(out) {}
    void begin(std::vector<ResultColumn>) override {}
    bool append_row(std::span<const Cell> row) override {
        if (row.empty() || row[0].kind() == Cell::Kind::Null) return true;
        if (row[0].kind() == Cell::Kind::Text)
            out_.emplace_back(row[0].as_text());
        else
            out_.push_back(row[0].to_value().dump());
        return true;
    }

private:
    std::vector<std::string>& out_;
};

} // namespace

void DbConnector::connect() {
    // Opening: open_connection() itself may run statements through the connector's own helpers.
    if (connection_ == Connection::Open || connection_ == Connection::Opening) return;
    if (connection_ == Connection::Failed) throw ConnectionError(connect_failure_);
    connection_ = Connection::Opening;
    try {
        open_connection();
    } catch (const std::exception& e) {
        connection_ = Connection::Failed;
        connect_failure_ = e.what();
        throw ConnectionError(connect_failure_);
    }
    connection_ = Connection::Open;
}

std::string fixcase(std::string_view column_name) {
    std::string upper = to_upper(column_name);
    if (upper == "CCHILDREN") return "cChildren";
    if (upper == "CELL_STR") return "cell_str";
    return upper;
}

std::vector<std::string> DbConnector::get_tables_list(const std::string& database) {
    // The name check stands outside the logged block: a refused name is never swallowed.
    return first_column_logged("SELECT id FROM " + olap_definition_table(database));
}

std::string DbConnector::cube_script(const std::string& database, const std::string& table_name) {
    const std::string table = olap_definition_table(database);
    std::optional<std::string> script = read_cube_script(table, table_name);
    if (!script) throw std::out_of_range(fmt::format("No cube {} in {}", py_repr(table_name), table));
    return std::move(*script);
}

Value DbConnector::get_cube_definition(const std::string& database, const std::string& table_name,
                                       const std::string& user_name, const Value& user_groups) {
    return dbm.get_cube_definition(cube_script(database, table_name), user_name, user_groups);
}

Value DbConnector::get_field_list(const std::string& database, const std::string& table_name,
                                  const std::string& user_name, const Value& user_groups) {
    return dbm.get_field_list(get_cube_definition(database, table_name, user_name, user_groups));
}

ResultTable DbConnector::sql_request(const std::string& sql_text, const std::string& database,
                                     const std::string& user_name,
                                     const std::optional<std::string>& query_id) {
    ResultTable table;
    sql_request_into(table, sql_text, database, user_name, query_id);
    return table;
}

std::string DbConnector::olap_definition_table(const std::string& database) const {
    return dbm.safe_identifier(database) + ".olap_definition";
}

std::optional<std::string> DbConnector::first_text(const ResultTable& table) {
    if (table.row_count() == 0 || table.column_count() == 0) return std::nullopt;
    const Value v = table.value(0, 0);
    return v.is_string() ? v.get<std::string>() : std::string();
}

std::vector<std::string> DbConnector::first_column(const std::string& sql) {
    std::vector<std::string> names;
    FirstColumn sink(names);
    fetch(sql, sink);
    return names;
}

std::vector<std::string> DbConnector::first_column_logged(const std::string& sql) {
    std::vector<std::string> names;
    FirstColumn sink(names);
    try {
        fetch(sql, sink);
    } catch (const ConnectionError&) {
        throw;
    } catch (const std::exception& e) {
        logger().error("{}", log_escape(e.what()));
        if (!partial_cube_list()) names.clear();
    }
    return names;
}

std::string credential_text(const Value& credentials, std::string_view key) {
    const Value& v = get_or_none(credentials, key);
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number_integer()) return v.dump();
    if (v.is_number_float()) {
        const double d = v.get<double>();
        if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e15)
            return fmt::format("{}", static_cast<long long>(d));
        return py_float(d);
    }
    if (v.is_null()) throw std::invalid_argument(fmt::format("Missing CREDENTIAL_DB key: {}", py_repr(key)));
    throw std::invalid_argument(fmt::format("CREDENTIAL_DB key {} must be a text or a number", py_repr(key)));
}

std::string mask_secret(std::string text, std::string_view secret) {
    if (secret.empty()) return text;
    return replace_all(text, secret, "********");
}

void log_sql(bool write_log, std::string_view sql_text) {
    if (write_log) logger().debug("===== SQL =====\n{}\n", log_lines(sql_text));
}

} // namespace qv
