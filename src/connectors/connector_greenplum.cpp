#include "connectors/connector_greenplum.h"

#include "common/log.h"
#include "common/text.h"
#include "connectors/result_values.h"

#include <fmt/format.h>

#include <stdexcept>

namespace qv {

namespace {

// Type oids of the built-in types (pg_type.dat); Greenplum shares them.
enum PgType : Oid {
    kBool = 16,
    kChar = 18,
    kName = 19,
    kInt8 = 20,
    kInt2 = 21,
    kInt4 = 23,
    kText = 25,
    kOid = 26,
    kFloat4 = 700,
    kFloat8 = 701,
    kUnknown = 705,
    kBpchar = 1042,
    kVarchar = 1043,
    kDate = 1082,
    kTimestamp = 1114,
    kNumeric = 1700,
    kUuid = 2950,
};

ColumnType column_type(Oid type) {
    switch (type) {
    case kBool: return ColumnType::Bool;
    case kInt2:
    case kInt4:
    case kInt8:
    case kOid: return ColumnType::Integer;
    case kFloat4:
    case kFloat8: return ColumnType::Real;
    case kNumeric: return ColumnType::Decimal;
    case kDate: return ColumnType::Date;
    case kTimestamp: return ColumnType::DateTime;
    case kChar:
    case kName:
    case kText:
    case kUnknown:
    case kBpchar:
    case kVarchar:
    case kUuid: return ColumnType::Text;
    default: return ColumnType::Other;
    }
}

Value cell_value(std::string_view text, ColumnType type) {
    switch (type) {
    case ColumnType::Bool: return Value(text == "t");
    case ColumnType::Integer: return integer_value(text);
    case ColumnType::Real: return real_value(text);
    case ColumnType::DateTime: return datetime_value(text);
    default: return Value(std::string(text));  // decimals and dates keep the server's exact text
    }
}

std::string trimmed(const char* message) { return std::string(rstrip(message ? message : "")); }

std::string result_error(const PGresult* res, const PGconn* conn) {
    std::string text = trimmed(res ? PQresultErrorMessage(res) : nullptr);
    if (text.empty()) text = trimmed(PQerrorMessage(conn));
    return text;
}

//! The table of a result that has a row description.
ResultTable to_table(const PGresult* res) {
    ResultTable table;
    const int ncols = PQnfields(res);
    const int nrows = PQntuples(res);
    table.columns.reserve(ncols);
    for (int c = 0; c < ncols; ++c)
        table.columns.push_back({Greenplum::fixcase(PQfname(res, c)), column_type(PQftype(res, c))});
    table.rows.reserve(nrows);
    for (int r = 0; r < nrows; ++r) {
        std::vector<Value> row;
        row.reserve(ncols);
        for (int c = 0; c < ncols; ++c) {
            if (PQgetisnull(res, r, c)) {
                row.emplace_back(nullptr);
                continue;
            }
            const std::string_view text(PQgetvalue(res, r, c), PQgetlength(res, r, c));
            row.push_back(cell_value(text, table.columns[c].type));
        }
        table.rows.push_back(std::move(row));
    }
    return table;
}

//! The optional dbname of the settings; empty when missing, none or empty (the client's default applies).
std::string configured_dbname(const Value& credentials) {
    if (get_or_none(credentials, "dbname").is_null()) return {};
    return credential_text(credentials, "dbname");
}

} // namespace

Greenplum::Greenplum(const Value& credentials, bool write_log)
    : credentials_(credentials)
    , write_log_(write_log) {
    // Read in the order the client takes them; a missing required key fails before any connection.
    std::vector<std::pair<std::string, std::string>> params;
    params.emplace_back("host", credential_text(credentials, "host"));
    params.emplace_back("port", credential_text(credentials, "port"));
    const std::string dbname = configured_dbname(credentials);
    if (!dbname.empty()) params.emplace_back("dbname", dbname);
    // Encrypt whenever the server offers it; settings may still ask for "disable" or for more.
    params.emplace_back("sslmode", get_or_none(credentials, "sslmode").is_null()
                                       ? std::string("prefer")
                                       : credential_text(credentials, "sslmode"));
    params.emplace_back("user", credential_text(credentials, "user"));
    const std::string password = credential_text(credentials, "password");
    params.emplace_back("password", password);
    params.emplace_back("target_session_attrs", get_or_none(credentials, "target_session_attrs").is_null()
                                                    ? std::string("any")
                                                    : credential_text(credentials, "target_session_attrs"));
    // Texts come back as UTF-8 whatever the server's own encoding.
    params.emplace_back("client_encoding", "UTF8");

    std::vector<const char*> keys, values;
    for (const auto& [k, v] : params) {
        keys.push_back(k.c_str());
        values.push_back(v.c_str());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
    // expand_dbname = 0: a dbname is a name, never a connection string that could change other keys.
    client_.reset(PQconnectdbParams(keys.data(), values.data(), 0));
    if (!client_) throw std::runtime_error("out of memory while connecting");
    if (PQstatus(client_.get()) != CONNECTION_OK)
        throw std::runtime_error(mask_secret(trimmed(PQerrorMessage(client_.get())), password));

    // Server notices (NOTICE, WARNING) are not errors; the client library would print them on stderr.
    PQsetNoticeProcessor(client_.get(), [](void*, const char*) {}, nullptr);
    // Dates and timestamps are read in ISO form; a server configured otherwise is switched for this session.
    const char* datestyle = PQparameterStatus(client_.get(), "DateStyle");
    if (!datestyle || std::string_view(datestyle).substr(0, 3) != "ISO") exec("SET DateStyle TO 'ISO'");
}

std::string Greenplum::tostring_text(std::string_view text) const {
    return fmt::format("CAST({} AS TEXT)", text);
}

std::string Greenplum::iif(std::string_view condition, std::string_view true_value,
                           std::string_view false_value) const {
    return fmt::format("CASE WHEN {} THEN {} ELSE {} END", condition, true_value, false_value);
}

std::string Greenplum::if_null(std::string_view value, std::string_view null_value) const {
    return fmt::format("COALESCE({},{})", value, null_value);
}

std::string Greenplum::ilike(std::string_view column, std::string_view pattern) const {
    return fmt::format(" {} ILIKE {}", column, pattern);
}

std::string Greenplum::quote_literal(std::string_view text) const {
    // The server's text cannot hold NUL, and the escaper would stop there silently.
    if (text.find('\0') != std::string_view::npos)
        throw std::invalid_argument("a text literal cannot contain a NUL character");
    std::string out(2 * text.size() + 3, '\0');
    int error = 0;
    const size_t n = PQescapeStringConn(client_.get(), out.data() + 1, text.data(), text.size(), &error);
    if (error) throw std::invalid_argument(trimmed(PQerrorMessage(client_.get())));
    out[0] = '\'';
    out[n + 1] = '\'';
    out.resize(n + 2);
    return out;
}

PgResult Greenplum::exec(const std::string& sql, const std::vector<std::string>& params) const {
    std::vector<const char*> values;
    for (const auto& p : params) values.push_back(p.c_str());
    PgResult res(PQexecParams(client_.get(), sql.c_str(), static_cast<int>(values.size()), nullptr,
                              values.data(), nullptr, nullptr, 0));
    const ExecStatusType status = res ? PQresultStatus(res.get()) : PGRES_FATAL_ERROR;
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK)
        throw std::runtime_error(result_error(res.get(), client_.get()));
    return res;
}

std::vector<std::string> Greenplum::get_database_list() {
    // The schemas of the database this connection opened: the configured dbname, or the client's default
    // database when the settings name none. The name travels as a bound parameter.
    const std::string dbname = configured_dbname(credentials_);
    const std::string sql = "SELECT schema_name FROM information_schema.schemata WHERE catalog_name = ";
    const PgResult res = dbname.empty() ? exec(sql + "current_database()") : exec(sql + "$1", {dbname});
    std::vector<std::string> names;
    for (int r = 0; r < PQntuples(res.get()); ++r) names.emplace_back(PQgetvalue(res.get(), r, 0));
    return names;
}

std::vector<std::string> Greenplum::get_tables_list(const std::string& database) {
    const std::string schema = dbm.safe_identifier(database);
    std::vector<std::string> names;
    try {
        const PgResult res = exec("SELECT id FROM " + schema + ".olap_definition");
        for (int r = 0; r < PQntuples(res.get()); ++r)
            if (!PQgetisnull(res.get(), r, 0)) names.emplace_back(PQgetvalue(res.get(), r, 0));
    } catch (const std::exception& e) {
        logger().error("{}", e.what());
    }
    return names;
}

Value Greenplum::get_cube_definition(const std::string& database, const std::string& table_name,
                                     const std::string& user_name, const Value& user_groups) {
    const std::string schema = dbm.safe_identifier(database);
    const PgResult res =
        exec("SELECT definition FROM " + schema + ".olap_definition WHERE id = $1", {table_name});
    if (PQntuples(res.get()) == 0 || PQnfields(res.get()) == 0)
        throw std::out_of_range(fmt::format("No cube {} in {}.olap_definition", py_repr(table_name), schema));
    const std::string view_query = PQgetisnull(res.get(), 0, 0) ? std::string() : PQgetvalue(res.get(), 0, 0);
    return dbm.get_cube_definition(view_query, user_name, user_groups);
}

ResultTable Greenplum::sql_request(const std::string& sql_text, const std::string& database,
                                   const std::string& user_name, const std::optional<std::string>& query_id) {
    const std::string sql = dbm.sql_format(sql_text);
    log_sql(write_log_, sql);
    // The simple protocol, as a cursor's execute: a text of several statements answers with its last result.
    const PgResult res(PQexec(client_.get(), sql.c_str()));
    const ExecStatusType status = res ? PQresultStatus(res.get()) : PGRES_FATAL_ERROR;
    if (status == PGRES_TUPLES_OK) return to_table(res.get());
    if (status == PGRES_COMMAND_OK || status == PGRES_EMPTY_QUERY) return {};
    throw std::runtime_error(result_error(res.get(), client_.get()));
}

std::string Greenplum::fixcase(std::string_view column_name) {
    std::string upper = to_upper(column_name);
    if (upper == "CCHILDREN") return "cChildren";
    if (upper == "CELL_STR") return "cell_str";
    return upper;
}

} // namespace qv
