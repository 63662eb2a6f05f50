#include "connectors/connector_snowflake.h"

#include "common/crypto.h"
#include "common/inflate.h"
#include "common/log.h"
#include "common/product.h"
#include "common/regex.h"
#include "common/text.h"

#include <fmt/format.h>

#include <charconv>

namespace qv {

namespace {

using namespace std::chrono_literals;

// Each HTTP request; Snowflake answers a running query within about 45 seconds with "still running".
constexpr auto kRequestTimeout = 60s;
// The logout at release must not hold the request's worker for long.
constexpr auto kLogoutTimeout = 5s;
// A pause between two polls of a running query.
constexpr auto kPollPause = 50ms;
// One chunk of a result, inflated.
constexpr size_t kMaxChunkBytes = size_t{1} << 30;

// The reply code of a request whose session token has expired: the master token renews it.
constexpr const char* kSessionExpired = "390112";

// The reply codes of a query still running.
bool in_progress(const Value& doc) {
    const Value& code = get_or_none(doc, "code");
    return code.is_string() && (code == "333333" || code == "333334");
}

// Snowflake's failure as its drivers show it: "002003 (42S02): SQL compilation error: ...".
std::string failure_text(const Value& doc) {
    const Value& code = get_or_none(doc, "code");
    const Value& message = get_or_none(doc, "message");
    const Value& state = get_or_none(get_or_none(doc, "data"), "sqlState");
    std::string text = code.is_string() ? code.get<std::string>() : std::string("Snowflake");
    if (state.is_string()) text += " (" + state.get<std::string>() + ")";
    return text + ": " + (message.is_string() ? message.get<std::string>() : std::string("request failed"));
}

// The account name of the login: the account without its region or other host parts.
std::string login_account(const std::string& account) {
    const size_t dot = account.find('.');
    if (dot == std::string::npos) return account;
    std::string first = account.substr(0, dot);
    if (account.compare(dot + 1, 6, "global") == 0 && first.rfind('-') != std::string::npos)
        first.resize(first.rfind('-'));  // a global URL's account carries an id after its last "-"
    return first;
}

// --- values of the JSON result rows -------------------------------------------------------------------

enum class Read { Text, Bool, Date, TimestampNtz, TimestampLtz, TimestampTz, Time };

struct Column {
    ResultColumn spec;
    Read read = Read::Text;
};

Column column_of(const Value& rowtype) {
    const std::string type = to_lower(rowtype.value("type", std::string()));
    const Value& scale = get_or_none(rowtype, "scale");
    Column c{{rowtype.value("name", std::string()), ColumnType::Other}, Read::Text};
    if (type == "fixed")
        c.spec.type = scale.is_number() && scale.get<long long>() != 0 ? ColumnType::Decimal : ColumnType::Integer;
    else if (type == "real")
        c.spec.type = ColumnType::Real;
    else if (type == "text")
        c.spec.type = ColumnType::Text;
    else if (type == "boolean")
        c = {{c.spec.name, ColumnType::Bool}, Read::Bool};
    else if (type == "date")
        c = {{c.spec.name, ColumnType::Date}, Read::Date};
    else if (type == "timestamp_ntz")
        c = {{c.spec.name, ColumnType::DateTime}, Read::TimestampNtz};
    else if (type == "timestamp_ltz")
        c.read = Read::TimestampLtz;
    else if (type == "timestamp_tz")
        c.read = Read::TimestampTz;
    else if (type == "time")
        c.read = Read::Time;
    return c;
}

//! Microseconds of Snowflake's "<seconds>[.<fraction>]" (fraction digits beyond six are cut).
std::optional<std::int64_t> micros_of(std::string_view text) {
    const bool negative = text.starts_with('-');
    const size_t dot = text.find('.');
    std::int64_t seconds = 0;
    const std::string_view whole = text.substr(0, dot);
    const auto [end, ec] = std::from_chars(whole.data(), whole.data() + whole.size(), seconds);
    if (ec != std::errc() || end != whole.data() + whole.size()) return std::nullopt;
    std::int64_t fraction = 0;
    int digits = 0;
    if (dot != std::string_view::npos)
        for (char c : text.substr(dot + 1)) {
            if (c < '0' || c > '9') return std::nullopt;
            if (digits < 6) fraction = fraction * 10 + (c - '0'), ++digits;
        }
    for (; digits < 6; ++digits) fraction *= 10;
    return seconds * 1'000'000 + (negative ? -fraction : fraction);
}

std::string offset_text(std::int64_t minutes) {
    const char sign = minutes < 0 ? '-' : '+';
    if (minutes < 0) minutes = -minutes;
    return fmt::format("{}{:02}:{:02}", sign, minutes / 60, minutes % 60);
}

//! The text a cell of `read` stands for (a date, an ISO date-time, a time of day); none when the value is
//! kept as Snowflake sent it.
std::optional<std::string> converted(Read read, std::string_view v) {
    switch (read) {
    case Read::Date: {
        std::int64_t days = 0;
        const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), days);
        if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
        return date_text(days);
    }
    case Read::TimestampNtz:
        if (const auto micros = micros_of(v)) return datetime_iso_text(*micros);
        return std::nullopt;
    case Read::TimestampLtz:
        if (const auto micros = micros_of(v)) return datetime_iso_text(*micros) + "+00:00";
        return std::nullopt;
    case Read::TimestampTz: {
        // "<seconds since the epoch in UTC> <offset in minutes + 1440>"
        const size_t blank = v.find(' ');
        std::int64_t index = 0;
        const std::string_view tz = blank == std::string_view::npos ? std::string_view() : v.substr(blank + 1);
        const auto [end, ec] = std::from_chars(tz.data(), tz.data() + tz.size(), index);
        const auto micros = micros_of(v.substr(0, blank));
        if (!micros || ec != std::errc() || end != tz.data() + tz.size() || index < 0 || index > 2880)
            return std::nullopt;
        const std::int64_t offset = index - 1440;
        return datetime_iso_text(*micros + offset * 60'000'000) + offset_text(offset);
    }
    case Read::Time:
        if (const auto micros = micros_of(v)) return datetime_iso_text(*micros).substr(11);
        return std::nullopt;
    default: return std::nullopt;
    }
}

} // namespace

std::string SnowflakeDialect::tostring_text(std::string_view text) const {
    return fmt::format("CAST({} AS STRING)", text);
}

std::string SnowflakeDialect::iif(std::string_view condition, std::string_view true_value,
                                  std::string_view false_value) const {
    return fmt::format("IFF({}, {}, {})", condition, true_value, false_value);
}

std::string SnowflakeDialect::if_null(std::string_view value, std::string_view null_value) const {
    return fmt::format("IFNULL({},{})", value, null_value);
}

std::string SnowflakeDialect::ilike(std::string_view column, std::string_view pattern) const {
    // Snowflake's LIKE has no default escape character, so the backslash is named: ESCAPE '\\' in SQL, a
    // backslash doubled as in every literal of the engine.
    return fmt::format(" {} ILIKE {} ESCAPE '\\\\'", column, pattern);
}

std::string SnowflakeDialect::quote_literal(std::string_view text) const {
    return backslash_quoted(text);
}

Snowflake::Snowflake(const Value& credentials, bool write_log)
    : credentials_(credentials)
    , write_log_(write_log)
    , client_([&] {
        HttpOptions options;
        options.idle_timeout = kRequestTimeout;
        apply_verify_setting(get_or_none(credentials, "verify"), options);
        return options;
    }()) {
    // The login's keys, in the order the connection takes them.
    credential_text(credentials, "user");
    password_ = credential_text(credentials, "password");
    const std::string account = credential_text(credentials, "account");
    static const Regex host_name(R"([A-Za-z0-9_.\-]+)");
    if (!host_name.full_match(account))
        throw std::invalid_argument("CREDENTIAL_DB key 'account' may hold only letters, digits, '_', '-' and '.'");
    const Value& host = get_or_none(credentials, "host");
    const std::string host_text = host.is_null() ? account + ".snowflakecomputing.com" : credential_text(credentials, "host");
    static const Regex host_or_address(R"([A-Za-z0-9_.\-]+|\[?[0-9A-Fa-f:.]+\]?)");
    if (!host_or_address.full_match(host_text))
        throw std::invalid_argument("CREDENTIAL_DB key 'host' must be a host name or an IP address");
    const std::string port = get_or_none(credentials, "port").is_null() ? "443" : credential_text(credentials, "port");
    static const Regex digits(R"([0-9]{1,5})");
    if (!digits.full_match(port)) throw std::invalid_argument("CREDENTIAL_DB key 'port' must be a port number");
    const std::string protocol =
        get_or_none(credentials, "protocol").is_null() ? "https" : to_lower(credential_text(credentials, "protocol"));
    if (protocol == "http")
        throw SnowflakeError("Snowflake password authentication needs https: set protocol to \"https\" (a password "
                             "is never sent over plain http)");
    if (protocol != "https") throw std::invalid_argument("CREDENTIAL_DB key 'protocol' must be \"https\"");
    url_ = base_url(protocol, host_text, port);
}

Snowflake::~Snowflake() {
    if (token_.empty() || client_.cancelled()) return;
    try {
        HttpOptions options = client_.options();
        options.idle_timeout = kLogoutTimeout;
        HttpClient(options).post(url_ + "/session?delete=true&request_id=" + uuid4(), "{}", session_headers());
    } catch (const std::exception&) {
        // The session times out on the server by itself.
    }
}

std::vector<std::string> Snowflake::session_headers() const {
    return {"Authorization: Snowflake Token=\"" + token_ + "\"", "Accept: application/snowflake",
            "Content-Type: application/json"};
}

HttpReply Snowflake::exchange(std::string_view method, const std::string& path,
                                 const std::vector<std::string>& headers, const std::string& body) {
    Retrier retry(client_, retry_, "Snowflake");
    const long long start = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
    std::string reason;
    for (;;) {
        std::string target = url_ + path + (path.find('?') == std::string::npos ? "?" : "&") + "request_guid=" + uuid4();
        if (retry.retries() > 0)
            target += fmt::format("&retryCount={}&retryReason={}&clientStartTime={}", retry.retries(), reason, start);
        try {
            HttpReply reply = client_.request(method, target, headers, body);
            if (!transient_status(reply.status)) return reply;
            reason = std::to_string(reply.status);
            if (!retry.again(fmt::format("HTTP {}", reply.status))) return reply;
        } catch (const HttpConnectionLost& e) {
            reason = "0";  // no reply at all
            if (!retry.again(mask_secret(e.what(), password_))) throw;
        }
    }
}

Value Snowflake::send(std::string_view method, const std::string& path, const std::string& body) {
    for (bool renewed = false;; renewed = true) {
        const HttpReply reply = exchange(
            method, path,
            token_.empty() ? std::vector<std::string>{"Accept: application/json", "Content-Type: application/json"}
                           : session_headers(),
            body);
        if (reply.status != 200)
            throw SnowflakeError(mask_secret(fmt::format("Snowflake answered HTTP {}: {}", reply.status,
                                                         std::string(strip(reply.body)).substr(0, 300)),
                                             password_));
        Value doc;
        try {
            doc = Value::parse(reply.body);
        } catch (const std::exception&) {
        }
        if (!doc.is_object()) throw SnowflakeError("Snowflake sent a reply that is not a JSON object");
        // The session outlived its token: the drivers renew it with the master token and go on, once. The
        // statement was refused before it ran, so sending it again runs it once.
        if (!renewed && !token_.empty() && get_or_none(doc, "code") == kSessionExpired) {
            renew_session();
            continue;
        }
        return doc;
    }
}

void Snowflake::renew_session() {
    logger().info("Snowflake: the session token has expired; renewing it");
    Value body = Value::object({{"oldSessionToken", token_}, {"requestType", "RENEW"}});
    Value doc;
    try {
        const HttpReply reply = exchange("POST", "/session/token-request?requestId=" + uuid4(),
                                            {"Authorization: Snowflake Token=\"" + master_token_ + "\"",
                                             "Accept: application/snowflake", "Content-Type: application/json"},
                                            body.dump());
        if (reply.status != 200)
            throw SnowflakeError(fmt::format("Snowflake answered HTTP {}: {}", reply.status,
                                             std::string(strip(reply.body)).substr(0, 300)));
        doc = Value::parse(reply.body);
    } catch (const HttpCancelled&) {
        throw;
    } catch (const std::exception& e) {
        throw ConnectionError(mask_secret(fmt::format("Snowflake could not renew the session: {}", e.what()), password_));
    }
    const Value& data = get_or_none(doc, "data");
    const Value& token = get_or_none(data, "sessionToken");
    if (get_or_none(doc, "success") != true || !token.is_string() || token.get_ref<const std::string&>().empty())
        throw ConnectionError(fmt::format("Snowflake could not renew the session: {}", failure_text(doc)));
    token_ = token.get<std::string>();
    const Value& master = get_or_none(data, "masterToken");
    if (master.is_string() && !master.get_ref<const std::string&>().empty()) master_token_ = master.get<std::string>();
}

void Snowflake::open_connection() {
    Value data = Value::object();
    data["CLIENT_APP_ID"] = APP_NAME;
    data["CLIENT_APP_VERSION"] = VERSION;
    data["ACCOUNT_NAME"] = login_account(credential_text(credentials_, "account"));
    data["LOGIN_NAME"] = credential_text(credentials_, "user");
    data["PASSWORD"] = password_;
    data["CLIENT_ENVIRONMENT"] = Value::object();
    // Results as JSON, which the connector reads; the drivers' default may be Arrow.
    data["SESSION_PARAMETERS"] = Value::object({{"JDBC_QUERY_RESULT_FORMAT", "JSON"}, {"ODBC_QUERY_RESULT_FORMAT", "JSON"}});
    Value body = Value::object();
    body["data"] = std::move(data);
    const Value doc = send("POST", "/session/v1/login-request?request_id=" + uuid4(), body.dump());
    const Value& token = get_or_none(get_or_none(doc, "data"), "token");
    if (get_or_none(doc, "success") != true || !token.is_string() || token.get_ref<const std::string&>().empty())
        throw SnowflakeError(mask_secret(
            fmt::format("Snowflake refused the login of user {}: {}", py_repr(credential_text(credentials_, "user")),
                        failure_text(doc)),
            password_));
    token_ = token.get<std::string>();
    const Value& master = get_or_none(get_or_none(doc, "data"), "masterToken");
    if (master.is_string()) master_token_ = master.get<std::string>();
}

std::string Snowflake::schema_path(const std::string& database) {
    return DB_METHODS::safe_identifier(replace_all(database, " ", "."));
}

std::string Snowflake::olap_definition_table(const std::string& database) const {
    listing_schema_ = schema_path(database);
    return listing_schema_ + ".olap_definition";
}

std::vector<std::string> Snowflake::get_database_list() {
    return {replace_all(credential_text(credentials_, "schema"), ".", " ")};
}

void Snowflake::execute(const std::string& sql, ResultSink& sink, const std::vector<std::string>& bindings) {
    connect();
    Value body = Value::object();
    body["sqlText"] = sql;
    body["asyncExec"] = false;
    body["sequenceId"] = ++sequence_;
    body["querySubmissionTime"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count();
    if (!bindings.empty()) {
        Value values = Value::object();
        for (size_t i = 0; i < bindings.size(); ++i)
            values[std::to_string(i + 1)] = Value::object({{"type", "TEXT"}, {"value", bindings[i]}});
        body["bindings"] = std::move(values);
    }
    Value doc = send("POST", "/queries/v1/query-request?requestId=" + uuid4(), body.dump());
    while (in_progress(doc)) {
        // The result is fetched from the path Snowflake names, on the same server (the session's token goes
        // nowhere else).
        const Value& path = get_or_none(get_or_none(doc, "data"), "getResultUrl");
        if (!path.is_string() || !path.get_ref<const std::string&>().starts_with("/"))
            throw SnowflakeError("Snowflake named no result path for a running query");
        client_.pause(kPollPause);
        doc = send("GET", path.get<std::string>(), {});
    }
    if (get_or_none(doc, "success") != true) throw SnowflakeError(failure_text(doc));
    read_result(get_or_none(doc, "data"), sink);
}

void Snowflake::read_result(const Value& data, ResultSink& sink) {
    const Value& format = get_or_none(data, "queryResultFormat");
    if (format.is_string() && to_lower(format.get<std::string>()) != "json")
        throw SnowflakeError(fmt::format("Snowflake sent a result in the {} format; Quorvan reads JSON results",
                                         format.get<std::string>()));
    std::vector<Column> columns;
    const Value& rowtype = get_or_none(data, "rowtype");
    if (rowtype.is_array())
        for (const Value& t : rowtype) columns.push_back(column_of(t));
    std::vector<ResultColumn> specs;
    for (const Column& c : columns) specs.push_back(c.spec);
    sink.begin(std::move(specs));

    const size_t width = columns.size();
    std::vector<Cell> cells(width);
    std::vector<std::string> held(width);
    // Hands the rows of one JSON array to the sink; false once the sink wants no more.
    auto pass_rows = [&](const Value& rows) {
        if (!rows.is_array()) throw SnowflakeError("Snowflake sent rows that are no JSON array");
        for (const Value& row : rows) {
            if (!row.is_array() || row.size() != width)
                throw SnowflakeError("Snowflake sent a row that does not fit its columns");
            for (size_t c = 0; c < width; ++c) {
                const Value& v = row[c];
                if (v.is_null()) {
                    cells[c] = Cell::null();
                } else if (!v.is_string()) {
                    cells[c] = Cell::dynamic(v);
                } else {
                    const std::string& text = v.get_ref<const std::string&>();
                    if (columns[c].read == Read::Bool) {
                        cells[c] = Cell::boolean(text == "1" || to_lower(text) == "true");
                    } else if (auto t = converted(columns[c].read, text)) {
                        held[c] = std::move(*t);
                        cells[c] = Cell::text(held[c]);
                    } else {
                        cells[c] = Cell::text(text);
                    }
                }
            }
            if (!sink.append_row(cells)) return false;
        }
        return true;
    };
    if (data.contains("rowset") && !pass_rows(data["rowset"])) return;

    const Value& chunks = get_or_none(data, "chunks");
    if (!chunks.is_array() || chunks.empty()) return;
    // Chunks lie in the cloud store, not on Snowflake: they get their own headers (the result's storage
    // key), never the session's token.
    std::vector<std::string> headers;
    const Value& chunk_headers = get_or_none(data, "chunkHeaders");
    const Value& qrmk = get_or_none(data, "qrmk");
    if (chunk_headers.is_object()) {
        for (const auto& [name, value] : chunk_headers.items())
            if (value.is_string()) headers.push_back(name + ": " + value.get<std::string>());
    } else if (qrmk.is_string()) {
        headers = {"x-amz-server-side-encryption-customer-algorithm: AES256",
                   "x-amz-server-side-encryption-customer-key: " + qrmk.get<std::string>()};
    }
    for (const Value& chunk : chunks) {
        const Value& url = get_or_none(chunk, "url");
        if (!url.is_string()) throw SnowflakeError("Snowflake listed a result chunk without its address");
        // The store's passing failures (a throttled or reset download) are retried: a download reads only.
        Retrier retry(client_, retry_, "Snowflake result store");
        HttpReply reply;
        for (;;) {
            try {
                reply = client_.get(url.get<std::string>(), headers);
                if (!transient_status(reply.status) || !retry.again(fmt::format("HTTP {}", reply.status))) break;
            } catch (const HttpConnectionLost& e) {
                if (!retry.again(e.what())) throw;
            }
        }
        if (reply.status != 200)
            throw SnowflakeError(fmt::format("A result chunk could not be read (HTTP {})", reply.status));
        // Stores may send the chunk gzipped without saying so.
        const std::string text =
            looks_gzipped(reply.body) ? zlib_inflate(reply.body, 15 + 16, kMaxChunkBytes) : reply.body;
        Value rows;
        try {
            rows = Value::parse("[" + text + "]");
        } catch (const std::exception&) {
            throw SnowflakeError("Snowflake sent a result chunk that is not JSON");
        }
        if (!pass_rows(rows)) return;
    }
}

void Snowflake::run_in_schema(const std::string& path, const std::string& sql, ResultSink& sink,
                              const std::vector<std::string>& bindings) {
    const std::string warehouse = credential_text(credentials_, "warehouse");
    ResultTable ignored;
    execute("use warehouse " + warehouse + ";", ignored);
    execute("use schema " + path + ";", ignored);
    execute(sql, sink, bindings);
}

void Snowflake::fetch(const std::string& sql, ResultSink& sink) { run_in_schema(listing_schema_, sql, sink); }

std::optional<std::string> Snowflake::read_cube_script(const std::string& table, const std::string& table_name) {
    // The cube name is bound to the statement's one placeholder by Snowflake, never part of its text.
    ResultTable script(1);
    run_in_schema(listing_schema_, "SELECT definition FROM " + table + " WHERE id = ?", script, {table_name});
    return first_text(script);
}

void Snowflake::sql_request_into(ResultSink& sink, const std::string& sql_text, const std::string& database,
                                 const std::string& user_name, const std::optional<std::string>& query_id) {
    const std::string path = schema_path(database);  // a refused catalog is neither logged nor run
    const std::string sql = dbm.sql_format(sql_text);
    log_sql(write_log_, sql);
    // Snowflake reports every unquoted name in upper case, the member search's cChildren and the named set's
    // cell_str too; the front end reads those two as the query writes them.
    FixcaseSink fixed(sink);
    run_in_schema(path, sql, fixed);
}

} // namespace qv
