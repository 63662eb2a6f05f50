#include "connectors/connector_trino.h"

#include "common/crypto.h"
#include "common/log.h"
#include "common/text.h"
#include "common/result_values.h"

#include <fmt/format.h>

#include <limits>
#include <random>

namespace qv {

namespace {

using namespace std::chrono_literals;

// Each HTTP request of a statement (Trino answers every page within about a second).
constexpr auto kRequestTimeout = 30s;

// A key that must be present, whatever its value.
const Value& required_key(const Value& credentials, std::string_view key) {
    if (!credentials.is_object() || !credentials.contains(key))
        throw std::invalid_argument(fmt::format("Missing CREDENTIAL_DB key: {}", py_repr(key)));
    return credentials[std::string(key)];
}

std::string quote_identifier(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

// Trino's type name without its parameters: "decimal(10,2)" -> "decimal".
std::string_view raw_type(std::string_view type) {
    return type.substr(0, type.find('('));
}

ColumnType column_type(std::string_view type) {
    const std::string_view raw = raw_type(type);
    if (raw == "boolean") return ColumnType::Bool;
    if (raw == "tinyint" || raw == "smallint" || raw == "integer" || raw == "bigint")
        return ColumnType::Integer;
    if (raw == "real" || raw == "double") return ColumnType::Real;
    if (raw == "decimal") return ColumnType::Decimal;
    if (raw == "varchar" || raw == "char") return ColumnType::Text;
    if (raw == "date") return ColumnType::Date;
    if (raw == "timestamp" && type.find("with time zone") == std::string_view::npos)
        return ColumnType::DateTime;
    return ColumnType::Other;
}

//! A value of Trino's JSON rows as a cell: texts (decimals, dates and times among them), numbers and truth
//! values as they are, lists and maps as dynamic values.
Cell json_cell(const Value& v) {
    switch (v.type()) {
    case Value::value_t::null: return Cell::null();
    case Value::value_t::string: return Cell::text(v.get_ref<const std::string&>());
    case Value::value_t::number_integer: return Cell::integer(v.get<std::int64_t>());
    case Value::value_t::number_unsigned: return Cell::unsigned_integer(v.get<std::uint64_t>());
    case Value::value_t::number_float: return Cell::real(v.get<double>());
    case Value::value_t::boolean: return Cell::boolean(v.get<bool>());
    default: return Cell::dynamic(v);
    }
}

std::chrono::milliseconds retry_after(const std::string& header) {
    long long seconds = 1;
    try {
        size_t used = 0;
        seconds = std::stoll(header, &used);
        if (used != header.size()) seconds = 1;
    } catch (const std::exception&) {
        seconds = 1;  // an HTTP date or nothing: wait a second
    }
    return std::chrono::seconds(std::clamp<long long>(seconds, 0, 60));
}

} // namespace

Trino::Trino(const Value& credentials, bool write_log)
    : credentials_(credentials)
    , write_log_(write_log)
    , client_([&] {
        // Keys in the order the connection reads them; each one is required.
        credential_text(credentials, "host");
        credential_text(credentials, "port");
        const std::string user = credential_text(credentials, "user");
        credential_text(credentials, "catalog");
        const std::string scheme = to_lower(credential_text(credentials, "http_scheme"));
        const Value& password = required_key(credentials, "password");
        const Value& verify = required_key(credentials, "verify");
        if (scheme != "http" && scheme != "https")
            throw std::invalid_argument("CREDENTIAL_DB key 'http_scheme' must be \"http\" or \"https\"");
        HttpOptions options;
        options.idle_timeout = kRequestTimeout;
        const std::string secret = password.is_string() ? password.get<std::string>() : "";
        if (!password.is_null() && !password.is_string())
            throw std::invalid_argument("CREDENTIAL_DB key 'password' must be a text");
        if (!secret.empty()) {
            if (scheme != "https")
                throw TrinoError("Trino password authentication needs https: set http_scheme to \"https\" "
                                 "(a password is never sent over plain http)");
            options.basic_user = user;
            options.basic_password = secret;
        }
        apply_verify_setting(verify, options);
        return options;
    }()) {
    url_ = base_url(to_lower(credential_text(credentials, "http_scheme")),
                    credential_text(credentials, "host"), credential_text(credentials, "port"));
    headers_ = {"X-Trino-User: " + credential_text(credentials, "user"),
                "X-Trino-Catalog: " + credential_text(credentials, "catalog"), "X-Trino-Source: quorvan",
                "Content-Type: text/plain; charset=utf-8"};
}

void Trino::open_connection() {
    // The protocol needs no session: this one request checks that the server answers (TLS included).
    const HttpReply info = send("GET", url_ + "/v1/info", {});
    if (info.status != 200) throw TrinoError(fmt::format("Trino answered HTTP {} to /v1/info", info.status));
}

std::string TrinoDialect::tostring_text(std::string_view text) const {
    return fmt::format("CAST({} AS VARCHAR)", text);
}

std::string TrinoDialect::iif(std::string_view condition, std::string_view true_value,
                              std::string_view false_value) const {
    return fmt::format("IF({}, {}, {})", condition, true_value, false_value);
}

std::string TrinoDialect::if_null(std::string_view value, std::string_view null_value) const {
    return fmt::format("COALESCE({},{})", value, null_value);
}

std::string TrinoDialect::ilike(std::string_view column, std::string_view pattern) const {
    // Trino's LIKE has no escape character unless the clause names one.
    return fmt::format(" LOWER({}) LIKE LOWER({}) ESCAPE '\\'", column, pattern);
}

std::string TrinoDialect::quote_literal(std::string_view text) const {
    // A line break goes in as an escape of a Unicode string (U&'...', backslash its escape character), so
    // the literal stays on one line.
    const bool escaped = text.find_first_of("\r\n") != std::string_view::npos;
    std::string out = escaped ? "U&'" : "'";
    for (char c : text) {
        if (escaped && (c == '\n' || c == '\r')) {
            out += c == '\n' ? "\\000A" : "\\000D";
            continue;
        }
        if (c == '\'' || (escaped && c == '\\')) out += c;
        out += c;
    }
    return out + "'";
}

HttpReply Trino::send(std::string_view method, const std::string& url, std::string_view body) {
    static thread_local std::minstd_rand jitter(std::random_device{}());
    for (int attempt = 1;; ++attempt) {
        HttpReply reply =
            client_.request(method, url, method == "POST" ? headers_ : std::vector<std::string>{}, body);
        const long s = reply.status;
        const bool transient = s == 502 || s == 503 || s == 504 || s == 429;
        if (!transient || attempt == max_attempts) return reply;
        if (s == 429)
            client_.pause(retry_after(reply.header("Retry-After")));
        else
            client_.pause(std::chrono::milliseconds(50 + jitter() % 51));  // 50 to 100 ms
    }
}

void Trino::execute(const std::string& sql, ResultSink& sink) {
    connect();
    std::string next;  // empty once the statement has ended
    // Leaving while the statement runs (a failure, or a sink that wants no more rows) lets Trino drop it
    // at once.
    struct DropQuery {
        Trino& trino;
        const std::string& next;
        ~DropQuery() {
            if (next.empty() || trino.client_.cancelled()) return;
            try {
                trino.client_.request("DELETE", next, {});
            } catch (const std::exception&) {
            }
        }
    } drop{*this, next};
    bool described = false;
    std::size_t width = 0;
    std::vector<Cell> cells;
    HttpReply reply = send("POST", url_ + "/v1/statement", sql);
    for (;;) {
        if (reply.status == 401)
            throw TrinoError(fmt::format("Trino refused the login of user {} (HTTP 401)",
                                         py_repr(credential_text(credentials_, "user"))));
        if (reply.status != 200)
            throw TrinoError(fmt::format("Trino answered HTTP {}: {}", reply.status,
                                         std::string(strip(reply.body)).substr(0, 300)));
        Value doc;
        try {
            doc = Value::parse(reply.body);
        } catch (const std::exception&) {
            throw TrinoError("Trino sent a reply that is not JSON");
        }
        if (!doc.is_object()) throw TrinoError("Trino sent a reply that is not a JSON object");
        if (doc.contains("error") && !doc["error"].is_null()) {
            const Value& e = doc["error"];
            const std::string message = e.value("message", std::string("query failed"));
            const std::string error_name = e.value("errorName", std::string());
            throw TrinoError(error_name.empty() ? message : error_name + ": " + message);
        }
        if (!described && doc.contains("columns") && doc["columns"].is_array()) {
            std::vector<ResultColumn> columns;
            for (const Value& c : doc["columns"])
                columns.push_back(
                    {c.value("name", std::string()), column_type(c.value("type", std::string()))});
            width = columns.size();
            cells.resize(width);
            sink.begin(std::move(columns));
            described = true;
        }
        if (doc.contains("nextUri") && doc["nextUri"].is_string()) next = doc["nextUri"].get<std::string>();
        else next.clear();
        if (doc.contains("data") && doc["data"].is_array()) {
            if (!described) throw TrinoError("Trino sent rows before their columns");
            for (const Value& row : doc["data"]) {
                if (!row.is_array() || row.size() != width)
                    throw TrinoError("Trino sent a row that does not fit its columns");
                for (std::size_t c = 0; c < width; ++c) cells[c] = json_cell(row[c]);
                if (!sink.append_row(cells)) return;
            }
        }
        if (next.empty()) break;
        reply = send("GET", next, {});
    }
    if (!described) sink.begin({});  // a statement without a result set
}

std::vector<std::string> Trino::get_database_list() {
    std::vector<std::string> schemas;
    for (const std::string& catalog : first_column("SHOW CATALOGS"))
        for (std::string& schema : first_column("SHOW SCHEMAS FROM " + quote_identifier(catalog)))
            schemas.push_back(std::move(schema));
    return schemas;
}

std::optional<std::string> Trino::read_cube_script(const std::string& table, const std::string& table_name) {
    // The cube name is the statement's one parameter, bound by Trino, never part of the statement's text.
    const std::string sql = "SELECT definition FROM " + table + " WHERE id = ?";
    ResultTable script(1);
    execute("EXECUTE IMMEDIATE " + dialect_.quote_literal(sql) + " USING " +
                dialect_.quote_literal(table_name),
            script);
    return first_text(script);
}

void Trino::sql_request_into(ResultSink& sink, const std::string& sql_text, const std::string& database,
                             const std::string& user_name, const std::optional<std::string>& query_id) {
    if (sql_text.empty()) return;
    const std::string sql = dbm.sql_format(sql_text);
    log_sql(write_log_, sql);
    // Trino reports every unquoted name in lower case; the front end reads the query's upper-case aliases.
    FixcaseSink fixed(sink);
    execute(sql, fixed);
}

} // namespace qv
