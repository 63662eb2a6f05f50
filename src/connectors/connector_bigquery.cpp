#include "connectors/connector_bigquery.h"

#include "common/crypto.h"
#include "common/regex.h"
#include "common/result_values.h"
#include "common/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

namespace qv {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kDefaultApiRoot = "https://bigquery.googleapis.com";
// Each HTTP request; BigQuery holds a waiting request for at most kServerWait.
constexpr auto kRequestTimeout = 60s;
// How long BigQuery may hold a query request before it answers that the job is still running.
constexpr int kServerWaitMs = 10'000;

std::string https_root(std::string root, std::string_view what) {
    while (!root.empty() && root.back() == '/') root.pop_back();
    if (!to_lower(root).starts_with("https://") || root.size() == 8)
        throw std::invalid_argument(fmt::format("{} must be an https URL (a token is never sent over plain http)", what));
    return root;
}

bool is(std::string_view type, std::initializer_list<std::string_view> names) {
    for (const std::string_view n : names)
        if (type == n) return true;
    return false;
}

ColumnType column_type(const Value& field) {
    if (field.value("mode", std::string()) == "REPEATED") return ColumnType::Other;
    const std::string type = field.value("type", std::string());
    if (type == "STRING") return ColumnType::Text;
    if (is(type, {"INTEGER", "INT64"})) return ColumnType::Integer;
    if (is(type, {"FLOAT", "FLOAT64"})) return ColumnType::Real;
    if (is(type, {"NUMERIC", "BIGNUMERIC", "DECIMAL", "BIGDECIMAL"})) return ColumnType::Decimal;
    if (is(type, {"BOOLEAN", "BOOL"})) return ColumnType::Bool;
    if (type == "DATE") return ColumnType::Date;
    if (type == "DATETIME") return ColumnType::DateTime;
    return ColumnType::Other;
}

//! A TIMESTAMP as BigQuery sends it (microseconds since the epoch, or seconds in floating point from
//! older replies), written as an ISO date-time in UTC: "YYYY-MM-DDTHH:MM:SS.ffffff+00:00".
std::string timestamp_text(const std::string& v) {
    std::int64_t micros = 0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), micros);
    if (ec != std::errc() || end != v.data() + v.size()) {
        const std::optional<double> seconds = read_double(v);
        if (!seconds || !std::isfinite(*seconds) || std::fabs(*seconds) > 9e12) return v;
        micros = static_cast<std::int64_t>(std::llround(*seconds * 1e6));
    }
    return datetime_iso_text(micros) + "+00:00";
}

//! A value of the REST rows (texts, nulls, {"f": [...]} records and [{"v": ...}] lists) as a dynamic value
//! of its field's type.
Value field_value(const Value& field, const Value& v, bool element = false) {
    if (v.is_null()) return Value();
    if (!element && field.value("mode", std::string()) == "REPEATED") {
        Value list = Value::array();
        if (v.is_array())
            for (const Value& item : v) list.push_back(field_value(field, get_or_none(item, "v"), true));
        return list;
    }
    const std::string type = field.value("type", std::string());
    if (is(type, {"RECORD", "STRUCT"})) {
        Value record = Value::object();
        const Value& fields = get_or_none(field, "fields");
        const Value& cells = get_or_none(v, "f");
        for (size_t i = 0; fields.is_array() && cells.is_array() && i < fields.size() && i < cells.size(); ++i)
            record[fields[i].value("name", std::string())] = field_value(fields[i], get_or_none(cells[i], "v"));
        return record;
    }
    if (!v.is_string()) return v;
    const std::string& text = v.get_ref<const std::string&>();
    if (is(type, {"INTEGER", "INT64"})) return integer_value(text);
    if (is(type, {"FLOAT", "FLOAT64"})) return real_value(text);
    if (is(type, {"BOOLEAN", "BOOL"})) return Value(text == "true");
    if (type == "TIMESTAMP") return Value(timestamp_text(text));
    return v;
}

// BigQuery's failure: its message, and the reason of its first error, which tells whether it may pass.
struct Failure {
    std::string message;
    std::string reason;
};

Failure failure_of(const HttpReply& reply) {
    try {
        const Value doc = Value::parse(reply.body);
        const Value& error = get_or_none(doc, "error");
        const Value& message = get_or_none(error, "message");
        const Value& errors = get_or_none(error, "errors");
        const Value& reason = errors.is_array() && !errors.empty() ? get_or_none(errors[0], "reason") : Value();
        if (message.is_string())
            return {message.get<std::string>(), reason.is_string() ? reason.get<std::string>() : std::string()};
    } catch (const std::exception&) {
    }
    return {fmt::format("BigQuery answered HTTP {}: {}", reply.status, std::string(strip(reply.body)).substr(0, 300)),
            {}};
}

// The reasons BigQuery documents as passing: the same request may succeed when sent again.
bool retryable_reason(const std::string& reason) {
    return is(reason, {"rateLimitExceeded", "backendError", "internalError", "badGateway"});
}

} // namespace

std::string BigQueryDialect::tostring_text(std::string_view text) const {
    return fmt::format("CAST({} AS STRING)", text);
}

std::string BigQueryDialect::iif(std::string_view condition, std::string_view true_value,
                                 std::string_view false_value) const {
    return fmt::format("IF({}, {}, {})", condition, true_value, false_value);
}

std::string BigQueryDialect::if_null(std::string_view value, std::string_view null_value) const {
    return fmt::format("IFNULL({},{})", value, null_value);
}

std::string BigQueryDialect::ilike(std::string_view column, std::string_view pattern) const {
    return fmt::format(" LOWER({}) LIKE LOWER({})", column, pattern);
}

std::string BigQueryDialect::quote_literal(std::string_view text) const {
    std::string out = "'";
    for (char c : text) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\'': out += "\\'"; break;
        case '\n': out += "\\n"; break;  // a quoted literal may not span lines
        case '\r': out += "\\r"; break;
        default: out += c;
        }
    }
    return out + "'";
}

BigQuery::BigQuery(const Value& credentials, bool write_log)
    : key_(ServiceAccountKey::load(credential_text(credentials, "key_path")))
    , write_log_(write_log)
    , client_([&] {
        HttpOptions options;
        options.idle_timeout = kRequestTimeout;
        apply_verify_setting(get_or_none(credentials, "verify"), options);
        return options;
    }()) {
    const Value& root = get_or_none(credentials, "api_root");
    if (!root.is_null() && !root.is_string())
        throw std::invalid_argument("CREDENTIAL_DB key 'api_root' must be a text");
    api_root_ = https_root(root.is_string() ? root.get<std::string>() : std::string(kDefaultApiRoot),
                           "CREDENTIAL_DB key 'api_root'");
    https_root(key_.token_uri, "The service-account key's token_uri");
}

void BigQuery::open_connection() {
    // The login: the process's token for this key, or a fresh one.
    token_ = AccessTokenCache::process().token(client_, key_, scope);
}

std::string BigQuery::safe_dataset(const std::string& database) {
    static const Regex allowed(R"([A-Za-z0-9_\-.:]+)");
    const std::string dotted = replace_all(database, " ", ".");
    // full_match anchors at the very end: a name with a trailing line feed is refused too.
    if (!allowed.full_match(dotted))
        throw std::invalid_argument("Invalid dataset identifier: " + py_repr(dotted));
    return dotted;
}

std::string BigQuery::olap_definition_table(const std::string& database) const {
    return "`" + safe_dataset(database) + ".olap_definition`";
}

Value BigQuery::call(std::string_view method, const std::string& path, const std::string& body) {
    Retrier retry(client_, timing_.retry, "BigQuery");
    for (bool renewed = false;;) {
        std::vector<std::string> headers = {"Authorization: Bearer " + token_, "Accept: application/json"};
        if (method == "POST") headers.push_back("Content-Type: application/json; charset=utf-8");
        HttpReply reply;
        try {
            reply = client_.request(method, api_root_ + path, headers, body);
        } catch (const HttpConnectionLost& e) {
            if (retry.again(e.what())) continue;
            throw;
        }
        if (reply.status == 401 && !renewed) {
            // A token revoked or expired early: this one login is renewed.
            AccessTokenCache::process().forget(key_, scope, token_);
            token_ = AccessTokenCache::process().token(client_, key_, scope);
            renewed = true;
            continue;
        }
        if (reply.status < 200 || reply.status >= 300) {
            const Failure failure = failure_of(reply);
            if ((transient_status(reply.status) || retryable_reason(failure.reason)) &&
                retry.again(fmt::format("HTTP {} {}: {}", reply.status, failure.reason, failure.message)))
                continue;
            throw BigQueryError(failure.message);
        }
        try {
            Value doc = Value::parse(reply.body);
            if (doc.is_object()) return doc;
        } catch (const std::exception&) {
        }
        throw BigQueryError("BigQuery sent a reply that is not a JSON object");
    }
}

std::vector<std::string> BigQuery::get_database_list() {
    connect();
    const std::string path = "/bigquery/v2/projects/" + url_encode(key_.project_id) + "/datasets";
    std::vector<std::string> names;
    std::string page;
    do {
        const Value reply = call("GET", page.empty() ? path : path + "?pageToken=" + url_encode(page));
        const Value& datasets = get_or_none(reply, "datasets");
        if (datasets.is_array())
            for (const Value& d : datasets) {
                const Value& id = get_or_none(get_or_none(d, "datasetReference"), "datasetId");
                if (!id.is_string()) throw BigQueryError("BigQuery listed a dataset without its id");
                names.push_back(key_.project_id + " " + id.get<std::string>());
            }
        const Value& next = get_or_none(reply, "nextPageToken");
        page = next.is_string() ? next.get<std::string>() : std::string();
    } while (!page.empty());
    return names;
}

void BigQuery::query(const std::string& sql, ResultSink& sink, const Value& parameters) {
    connect();
    const auto started = std::chrono::steady_clock::now();
    const auto bound = started + timing_.job_timeout;
    const std::string project_path = "/bigquery/v2/projects/" + url_encode(key_.project_id);
    Value request = Value::object();
    request["query"] = sql;
    request["useLegacySql"] = false;
    request["timeoutMs"] = kServerWaitMs;
    // BigQuery runs a query request once however often it arrives with the same id: a request lost on the
    // way back can be sent again without running the query twice.
    request["requestId"] = uuid4();
    request["jobTimeoutMs"] = std::to_string(timing_.job_timeout.count());
    request["formatOptions"] = Value::object({{"useInt64Timestamp", true}});
    if (!parameters.is_null()) {
        request["parameterMode"] = "NAMED";
        request["queryParameters"] = parameters;
    }
    Value reply = call("POST", project_path + "/queries", request.dump());

    const Value job = get_or_none(reply, "jobReference");
    const Value& job_id = get_or_none(job, "jobId");
    const Value& location = get_or_none(job, "location");
    if (!job_id.is_string()) throw BigQueryError("BigQuery answered a query without its job");
    const std::string job_text = job_id.get<std::string>();
    // The job's results: its state while it runs (BigQuery holds the request up to `wait_ms`), then page
    // after page. A job outside the US is found only in its own location.
    auto results = [&](const std::string& page_token, long long wait_ms) {
        std::string path = project_path + "/queries/" + url_encode(job_text) + "?timeoutMs=" +
                           std::to_string(wait_ms) + "&formatOptions.useInt64Timestamp=true";
        if (location.is_string()) path += "&location=" + url_encode(location.get<std::string>());
        if (!page_token.empty()) path += "&pageToken=" + url_encode(page_token);
        return call("GET", path);
    };
    // A running job is polled with growing pauses, and waited for no longer than its timeout.
    auto pause = timing_.first_poll;
    while (!get_or_none(reply, "jobComplete").is_boolean() || !reply["jobComplete"].get<bool>()) {
        const auto poll_start = std::chrono::steady_clock::now();
        if (poll_start >= bound)
            throw BigQueryError(fmt::format("BigQuery job {} did not finish within its timeout of {:g} s", job_text,
                                            static_cast<double>(timing_.job_timeout.count()) / 1000));
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(bound - poll_start);
        reply = results("", std::clamp<long long>(left.count(), 1, kServerWaitMs));
        if (get_or_none(reply, "jobComplete") == true) break;
        // A poll that BigQuery held for a while has waited already.
        const auto held = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - poll_start);
        const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(bound - std::chrono::steady_clock::now());
        if (pause > held) client_.pause(std::min(pause - held, std::max(rest, std::chrono::milliseconds(0))));
        pause = std::min(timing_.max_poll, pause + pause / 2);
    }
    // A job that ended in failure, as a reply without a result would carry it.
    const Value& errors = get_or_none(reply, "errors");
    if (!reply.contains("schema") && errors.is_array() && !errors.empty()) {
        const Value& message = get_or_none(errors[0], "message");
        throw BigQueryError(message.is_string() ? message.get<std::string>()
                                                : fmt::format("BigQuery job {} failed", job_text));
    }

    const Value fields = get_or_none(get_or_none(reply, "schema"), "fields");
    std::vector<ResultColumn> columns;
    // How each column's texts become cells: as they are, as truth values, or through field_value.
    enum class Read { Text, Bool, Converted };
    std::vector<Read> reads;
    if (fields.is_array())
        for (const Value& f : fields) {
            columns.push_back({f.value("name", std::string()), column_type(f)});
            const std::string type = f.value("type", std::string());
            reads.push_back(f.value("mode", std::string()) == "REPEATED" || is(type, {"RECORD", "STRUCT", "TIMESTAMP"})
                                ? Read::Converted
                            : is(type, {"BOOLEAN", "BOOL"}) ? Read::Bool
                                                            : Read::Text);
        }
    const size_t width = columns.size();
    sink.begin(std::move(columns));

    std::vector<Cell> cells(width);
    std::vector<Value> held(width);  // the converted values live through their row
    for (;;) {
        const Value& rows = get_or_none(reply, "rows");
        if (rows.is_array())
            for (const Value& row : rows) {
                const Value& f = get_or_none(row, "f");
                if (!f.is_array() || f.size() != width)
                    throw BigQueryError("BigQuery sent a row that does not fit its columns");
                for (size_t c = 0; c < width; ++c) {
                    const Value& v = get_or_none(f[c], "v");
                    if (v.is_null()) {
                        cells[c] = Cell::null();
                    } else if (reads[c] == Read::Converted || !v.is_string()) {
                        held[c] = field_value(fields[c], v);
                        cells[c] = held[c].is_string() ? Cell::text(held[c].get_ref<const std::string&>())
                                                       : Cell::dynamic(held[c]);
                    } else {
                        const std::string& text = v.get_ref<const std::string&>();
                        cells[c] = reads[c] == Read::Bool ? Cell::boolean(text == "true") : Cell::text(text);
                    }
                }
                if (!sink.append_row(cells)) return;
            }
        const Value& next = get_or_none(reply, "pageToken");
        if (!next.is_string() || next.get_ref<const std::string&>().empty()) return;
        reply = results(next.get<std::string>(), kServerWaitMs);
    }
}

std::optional<std::string> BigQuery::read_cube_script(const std::string& table, const std::string& table_name) {
    // The cube name is the named parameter @id, bound by BigQuery, never part of the statement's text.
    Value parameter = Value::object();
    parameter["name"] = "id";
    parameter["parameterType"] = Value::object({{"type", "STRING"}});
    parameter["parameterValue"] = Value::object({{"value", table_name}});
    ResultTable script(1);
    query("SELECT definition FROM " + table + " WHERE id = @id", script, Value::array({parameter}));
    return first_text(script);
}

void BigQuery::sql_request_into(ResultSink& sink, const std::string& sql_text, const std::string& database,
                                const std::string& user_name, const std::optional<std::string>& query_id) {
    const std::string sql = dbm.sql_format(sql_text);
    log_sql(write_log_, sql);
    query(sql, sink, Value());
}

} // namespace qv
