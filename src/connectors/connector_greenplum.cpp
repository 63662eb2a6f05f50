#include "connectors/connector_greenplum.h"

#include "common/log.h"
#include "common/text.h"
#include "common/result_values.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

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

std::string trimmed(const char* message) { return std::string(rstrip(message ? message : "")); }

std::string result_error(const PGresult* res, const PGconn* conn) {
    std::string text = trimmed(res ? PQresultErrorMessage(res) : nullptr);
    if (text.empty()) text = trimmed(PQerrorMessage(conn));
    return text;
}

//! Leaves the connection with no result pending, however the reading ends: a later statement could not run
//! otherwise.
struct DrainResults {
    PGconn* conn;
    ~DrainResults() {
        while (PgResult(PQgetResult(conn))) {
        }
    }
};

//! Asks the server to end the statement running on `conn`, at its next row. Rows already on their way still
//! arrive. A statement that has ended meanwhile is not touched, so a failed request changes nothing.
void cancel_statement(PGconn* conn) {
    const CHandle<PGcancel, PQfreeCancel> cancel(PQgetCancel(conn));
    char error[256];
    if (cancel) PQcancel(cancel.get(), error, sizeof error);
}

std::vector<ResultColumn> columns_of(const PGresult* res) {
    std::vector<ResultColumn> columns;
    const int ncols = PQnfields(res);
    columns.reserve(ncols);
    for (int c = 0; c < ncols; ++c)
        columns.push_back({fixcase(PQfname(res, c)), column_type(PQftype(res, c))});
    return columns;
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
    params_.emplace_back("host", credential_text(credentials, "host"));
    params_.emplace_back("port", credential_text(credentials, "port"));
    const std::string dbname = configured_dbname(credentials);
    if (!dbname.empty()) params_.emplace_back("dbname", dbname);
    // Encrypt whenever the server offers it; settings may still ask for "disable" or for more.
    params_.emplace_back("sslmode", get_or_none(credentials, "sslmode").is_null()
                                        ? std::string("prefer")
                                        : credential_text(credentials, "sslmode"));
    params_.emplace_back("user", credential_text(credentials, "user"));
    password_ = credential_text(credentials, "password");
    params_.emplace_back("password", password_);
    params_.emplace_back("target_session_attrs", get_or_none(credentials, "target_session_attrs").is_null()
                                                     ? std::string("any")
                                                     : credential_text(credentials, "target_session_attrs"));
    // Texts come back as UTF-8 whatever the server's own encoding.
    params_.emplace_back("client_encoding", "UTF8");
}

void Greenplum::open_connection() {
    std::vector<const char*> keys, values;
    for (const auto& [k, v] : params_) {
        keys.push_back(k.c_str());
        values.push_back(v.c_str());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
    // expand_dbname = 0: a dbname is a name, never a connection string that could change other keys.
    client_.reset(PQconnectdbParams(keys.data(), values.data(), 0));
    if (!client_) throw std::runtime_error("out of memory while connecting");
    if (PQstatus(client_.get()) != CONNECTION_OK)
        throw std::runtime_error(mask_secret(trimmed(PQerrorMessage(client_.get())), password_));

    // Server notices (NOTICE, WARNING) are not errors; the client library would print them on stderr.
    PQsetNoticeProcessor(client_.get(), [](void*, const char*) {}, nullptr);
    // Dates and timestamps are read in ISO form, and literals as the dialect writes them (a backslash is an
    // ordinary character); a server configured otherwise is switched for this session.
    const auto status_is = [&](const char* name, std::string_view prefix) {
        const char* value = PQparameterStatus(client_.get(), name);
        return value && std::string_view(value).starts_with(prefix);
    };
    std::vector<std::string> settings;
    if (!status_is("DateStyle", "ISO")) settings.push_back("set_config('DateStyle', 'ISO', false)");
    if (!status_is("standard_conforming_strings", "on"))
        settings.push_back("set_config('standard_conforming_strings', 'on', false)");
    if (!settings.empty()) exec(fmt::format("SELECT {}", fmt::join(settings, ", ")));
}

std::string GreenplumDialect::tostring_text(std::string_view text) const {
    return fmt::format("CAST({} AS TEXT)", text);
}

std::string GreenplumDialect::iif(std::string_view condition, std::string_view true_value,
                                  std::string_view false_value) const {
    return fmt::format("CASE WHEN {} THEN {} ELSE {} END", condition, true_value, false_value);
}

std::string GreenplumDialect::if_null(std::string_view value, std::string_view null_value) const {
    return fmt::format("COALESCE({},{})", value, null_value);
}

std::string GreenplumDialect::ilike(std::string_view column, std::string_view pattern) const {
    return fmt::format(" {} ILIKE {}", column, pattern);
}

std::string GreenplumDialect::quote_literal(std::string_view text) const {
    // The server's text cannot hold NUL, and the client sends UTF-8.
    if (text.find('\0') != std::string_view::npos)
        throw std::invalid_argument("a text literal cannot contain a NUL character");
    if (!utf8_valid(text)) throw std::invalid_argument("a text literal must be valid UTF-8");
    std::string out;
    out.reserve(text.size() + 3);
    // A line break goes in as an escape of an E'' string, so the literal stays on one line.
    const bool escaped = text.find_first_of("\r\n") != std::string_view::npos;
    if (escaped) out += 'E';
    out += '\'';
    for (char c : text) {
        if (escaped && (c == '\n' || c == '\r')) {
            out += c == '\n' ? "\\n" : "\\r";
            continue;
        }
        if (c == '\'' || (escaped && c == '\\')) out += c;
        out += c;
    }
    out += '\'';
    return out;
}

PgResult Greenplum::exec(const std::string& sql, const std::vector<std::string>& params) {
    connect();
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

std::optional<std::string> Greenplum::read_cube_script(const std::string& table,
                                                       const std::string& table_name) {
    const PgResult res = exec("SELECT definition FROM " + table + " WHERE id = $1", {table_name});
    if (PQntuples(res.get()) == 0 || PQnfields(res.get()) == 0) return std::nullopt;
    return PQgetisnull(res.get(), 0, 0) ? std::string() : std::string(PQgetvalue(res.get(), 0, 0));
}

void Greenplum::fetch(const std::string& sql, ResultSink& sink) { stream(sql, sink); }

void Greenplum::sql_request_into(ResultSink& sink, const std::string& sql_text, const std::string& database,
                                 const std::string& user_name, const std::optional<std::string>& query_id) {
    const std::string sql = dbm.sql_format(sql_text);
    log_sql(write_log_, sql);
    stream(sql, sink);
}

void Greenplum::stream(const std::string& sql, ResultSink& sink) {
    connect();
    PGconn* conn = client_.get();
    // The simple protocol, as a cursor's execute: a text of several statements answers with its last result.
    // Rows arrive one by one, so no second copy of the whole result is ever held.
    const DrainResults drain{conn};
    if (!PQsendQuery(conn, sql.c_str()) || !PQsetSingleRowMode(conn))
        throw std::runtime_error(trimmed(PQerrorMessage(conn)));
    std::vector<ColumnType> types;
    std::vector<Cell> cells;
    bool described = false;  // the current result's columns went to the sink
    // The sink takes rows; once it does not, the statement is cancelled and what still arrives (rows, the
    // cancellation's error, later results) is read and dropped.
    bool wanted = true;
    std::optional<std::string> failure;
    while (const PgResult res{PQgetResult(conn)}) {
        const PGresult* r = res.get();
        switch (PQresultStatus(r)) {
        case PGRES_SINGLE_TUPLE:
            if (!wanted) break;
            if (!described) {
                std::vector<ResultColumn> columns = columns_of(r);
                types.clear();
                for (const auto& c : columns) types.push_back(c.type);
                cells.resize(columns.size());
                sink.begin(std::move(columns));
                described = true;
            }
            for (int c = 0; c < static_cast<int>(types.size()); ++c) {
                if (PQgetisnull(r, 0, c)) {
                    cells[c] = Cell::null();
                    continue;
                }
                const std::string_view text(PQgetvalue(r, 0, c), PQgetlength(r, 0, c));
                cells[c] = types[c] == ColumnType::Bool ? Cell::boolean(text == "t") : Cell::text(text);
            }
            wanted = sink.append_row(cells);
            if (!wanted) cancel_statement(conn);
            break;
        case PGRES_TUPLES_OK:  // the end of one result set; without rows it carries only the columns
            if (wanted && !described) sink.begin(columns_of(r));
            described = false;
            break;
        case PGRES_COMMAND_OK:
        case PGRES_EMPTY_QUERY:
            if (wanted) sink.begin({});
            break;
        default:
            if (wanted && !failure) failure = result_error(r, conn);
        }
    }
    if (failure) throw std::runtime_error(*failure);
}

} // namespace qv
