/*
 * Sends SQL to ClickHouse over HTTP and turns the tab-separated replies into typed rows for a
 * ResultSink. A statement goes through run, which connects first, has post send it and return the
 * whole reply body, and lets parse_tsv feed that body to the sink. sql_request_into adds a
 * settings clause and a query id on the way, and cancel_request uses the same id to kill the
 * statement from another call. The URL and login headers are built once in the constructor and
 * shared by every post.
 */
#include "connectors/connector_clickhouse.h"

#include "common/crypto.h"
#include "common/log.h"
#include "common/text.h"
#include "common/result_values.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

namespace qv {

namespace {

// TLS is off only for false, or the text false in any letter case.
bool secure_of(const Value& credentials) {
    if (!credentials.contains("secure")) return true;
    const Value& v = credentials["secure"];
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_string()) return to_lower(v.get<std::string>()) != "false";
    // Other types leave TLS on, so a number 0 does not switch it off.
    return true;
}

// A missing or null setting gives 300 seconds; zero, a negative number or a non-number throws.
// Fractions are allowed and rounded up to whole milliseconds: 1.5 gives 1500, and 0.0004 gives 1
// rather than a timeout of 0.
std::chrono::milliseconds timeout_of(const Value& credentials) {
    const Value& v = get_or_none(credentials, "query_timeout");
    if (v.is_null()) return std::chrono::seconds(300);
    if (!v.is_number() || v.get<double>() <= 0)
        throw std::invalid_argument("CREDENTIAL_DB key 'query_timeout' must be a positive number of seconds");
    return std::chrono::milliseconds(static_cast<long long>(std::ceil(v.get<double>() * 1000)));
}

// A parameter value in ClickHouse's escaped text form: the server reads backslash sequences in it.
std::string escape_param(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        switch (c) {
        // Without the doubling, a value such as C:\new would reach the query with a line feed in
        // place of \n. Each character is handled once, so the backslashes added here are not
        // escaped again.
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\0': out += "\\0"; break;
        default: out += c;
        }
    }
    return out;
}

// Replaces the content of out, so a caller can reuse one buffer from row to row.
void unescape_tsv(std::string_view field, std::string& out) {
    out.clear();
    out.reserve(field.size());
    for (size_t i = 0; i < field.size(); ++i) {
        // A backslash at the very end has nothing to escape and is kept as it is.
        if (field[i] != '\\' || i + 1 == field.size()) {
            out += field[i];
            continue;
        }
        const char c = field[++i];
        switch (c) {
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'r': out += '\r'; break;
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case '0': out += '\0'; break;
        case 'a': out += '\a'; break;
        case 'v': out += '\v'; break;
        default: out += c;  // \\ \' and the rest stand for themselves
        }
    }
}

std::string unescape_tsv(std::string_view field) {
    std::string out;
    unescape_tsv(field, out);
    return out;
}

// Splits before any unescaping: a tab inside a value arrives as backslash and t, so a raw tab is
// always a separator. Empty fields are kept, and an empty line gives one empty field. The views
// point into line, whose text must outlive them.
void split_tabs(std::string_view line, std::vector<std::string_view>& out) {
    out.clear();
    for (size_t start = 0;;) {
        const size_t tab = line.find('\t', start);
        out.push_back(line.substr(start, tab == std::string_view::npos ? tab : tab - start));
        if (tab == std::string_view::npos) return;
        start = tab + 1;
    }
}

// Nullable(T) and LowCardinality(T) read as T.
std::string_view base_type(std::string_view type) {
    // Wrappers nest, so stripping repeats until a pass changes nothing:
    // LowCardinality(Nullable(String)) becomes Nullable(String), then String.
    for (;;) {
        bool changed = false;
        for (std::string_view wrapper : {"Nullable(", "LowCardinality("}) {
            if (type.starts_with(wrapper) && type.ends_with(")")) {
                type = type.substr(wrapper.size(), type.size() - wrapper.size() - 1);
                changed = true;
            }
        }
        if (!changed) return type;
    }
}

// The order of the tests matters because they go by prefix. The 128 and 256 bit integers are taken
// as Decimal before the Int and UInt tests would claim them, and DateTime is tested before Date,
// which is a prefix of it.
ColumnType column_type(std::string_view type) {
    type = base_type(type);
    auto starts = [&](std::string_view p) { return type.starts_with(p); };
    if (type == "Int128" || type == "Int256" || type == "UInt128" || type == "UInt256" || starts("Decimal"))
        return ColumnType::Decimal;
    if (starts("Int") || starts("UInt")) return ColumnType::Integer;
    if (starts("Float")) return ColumnType::Real;
    if (type == "Bool") return ColumnType::Bool;
    if (starts("DateTime")) return ColumnType::DateTime;
    if (starts("Date")) return ColumnType::Date;
    if (starts("String") || starts("FixedString") || starts("Enum") || type == "UUID" || starts("IPv"))
        return ColumnType::Text;
    return ColumnType::Other;
}

} // namespace

// Throws for a bad query_timeout, but sends no statement; the login is first tried in
// open_connection. The HTTP options are filled in a lambda so that they are complete when client_
// is built from them.
ClickHouse::ClickHouse(const Value& credentials, bool write_log)
    : credentials_(credentials)
    , write_log_(write_log)
    , client_([&] {
        HttpOptions options;
        apply_verify_setting(get_or_none(credentials, "verify"), options);
        options.idle_timeout = timeout_of(credentials);
        return options;
    }()) {
    const std::string host = credential_text(credentials, "host");
    const std::string port = credential_text(credentials, "port");
    const std::string user = credential_text(credentials, "user");
    password_ = credential_text(credentials, "password");
    // The closing slash lets post append its query string directly.
    url_ = base_url(secure_of(credentials) ? "https" : "http", host, port) + "/";
    auth_headers_ = {"X-ClickHouse-User: " + user, "X-ClickHouse-Key: " + password_};
}

void ClickHouse::open_connection() {
    // The server answers and takes the login, or the connection fails (with the password masked, should
    // any layer ever echo it).
    try {
        // Uses post rather than run, because run itself begins with connect(). The reply is
        // dropped; only success counts.
        post("SELECT 1", {}, std::nullopt);
    } catch (const ClickHouseError& e) {
        throw ClickHouseError(mask_secret(e.what(), password_));
    } catch (const HttpTransportError& e) {
        throw HttpTransportError(mask_secret(e.what(), password_));
    }
}

std::string ClickHouseDialect::tostring_text(std::string_view text) const {
    return fmt::format("toString({})", text);
}

// The operands become function arguments, separated by commas, so they need no brackets of their
// own.
std::string ClickHouseDialect::iif(std::string_view condition, std::string_view true_value,
                                   std::string_view false_value) const {
    return fmt::format("if({}, {}, {})", condition, true_value, false_value);
}

std::string ClickHouseDialect::if_null(std::string_view value, std::string_view null_value) const {
    return fmt::format("ifNull({},{})", value, null_value);
}

// The leading space keeps the condition apart from a word written just before it.
std::string ClickHouseDialect::ilike(std::string_view column, std::string_view pattern) const {
    return fmt::format(" {} ILIKE {}", column, pattern);
}

// ClickHouse reads backslash escapes inside literals, so a text ending in a backslash would
// swallow the closing quote if it were not doubled.
std::string ClickHouseDialect::quote_literal(std::string_view text) const {
    return backslash_quoted(text);
}

// Starts on a new line so that a statement ending in a -- comment does not hide the clause.
// join_use_nulls=1 makes unmatched outer join columns NULL instead of the type's default value.
// The user name is quoted, so a quote in it cannot end the comment text.
std::string ClickHouse::settings_clause(std::string_view user_name) {
    return "\nSETTINGS join_use_nulls=1, log_comment=" +
           backslash_quoted(fmt::format("user:{}, app:quorvan", user_name));
}

std::string ClickHouse::post(const std::string& sql, const std::map<std::string, std::string>& params,
                             const std::optional<std::string>& query_id) {
    // wait_end_of_query makes the server hold the reply until the query is finished, so a late
    // failure arrives as an HTTP error and not after half a result. The format named here is the
    // one parse_tsv reads.
    std::string url = url_ + "?wait_end_of_query=1&default_format=TabSeparatedWithNamesAndTypes";
    if (query_id) url += "&query_id=" + url_encode(*query_id);
    // Two escapings in this order: first ClickHouse's, then the URL's. A tab becomes backslash and
    // t, sent as %5Ct.
    for (const auto& [name, value] : params)
        url += "&param_" + url_encode(name) + "=" + url_encode(escape_param(value));
    std::vector<std::string> headers = auth_headers_;
    headers.push_back("Content-Type: text/plain; charset=utf-8");
    HttpReply reply = client_.post(url, sql, headers);
    if (reply.status != 200) {
        const std::string_view text = rstrip(reply.body);
        if (text.empty()) throw ClickHouseError(fmt::format("ClickHouse answered HTTP {}", reply.status));
        throw ClickHouseError(std::string(text));
    }
    // A member of a local is not moved by a plain return; the move saves copying a large body.
    return std::move(reply.body);
}

void ClickHouse::run(const std::string& sql, ResultSink& sink,
                     const std::map<std::string, std::string>& params,
                     const std::optional<std::string>& query_id) {
    connect();
    parse_tsv(post(sql, params, query_id), sink);
}

ResultTable ClickHouse::run(const std::string& sql, const std::map<std::string, std::string>& params) {
    ResultTable table;
    run(sql, table, params);
    return table;
}

void ClickHouse::parse_tsv(std::string_view body, ResultSink& sink) {
    if (body.empty()) return sink.begin({});
    size_t start = 0;
    // The next line (without its line feed); none at the end of the body.
    auto next_line = [&]() -> std::optional<std::string_view> {
        // A line feed at the end of the body adds no extra row, while an empty line before it is
        // still a row: that is how an empty text in a single column looks.
        if (start >= body.size()) return std::nullopt;
        const size_t nl = body.find('\n', start);
        const std::string_view line = body.substr(start, nl == std::string_view::npos ? nl : nl - start);
        start = nl == std::string_view::npos ? body.size() : nl + 1;
        return line;
    };
    const auto names_line = next_line();
    const auto types_line = next_line();
    if (!names_line || !types_line)
        throw ClickHouseError("ClickHouse sent a reply without column names and types");
    std::vector<std::string_view> names, types;
    split_tabs(*names_line, names);
    split_tabs(*types_line, types);
    if (names.size() != types.size()) throw ClickHouseError("ClickHouse sent a malformed reply header");
    std::vector<ResultColumn> columns;
    // Kept apart from columns, which is moved into the sink before the rows are read.
    std::vector<ColumnType> kinds;
    for (size_t c = 0; c < names.size(); ++c) {
        // Header fields are escaped like data, so the type is unescaped before it is matched.
        kinds.push_back(column_type(unescape_tsv(types[c])));
        columns.push_back({unescape_tsv(names[c]), kinds.back()});
    }
    sink.begin(std::move(columns));
    std::vector<Cell> cells(names.size());
    // One buffer per column, because the cells of a row may refer to these texts until append_row
    // has been called.
    std::vector<std::string> unescaped(names.size());  // a field's text when it holds escapes
    std::vector<std::string_view> fields;
    while (const auto line = next_line()) {
        split_tabs(*line, fields);
        if (fields.size() != names.size())
            throw ClickHouseError(
                fmt::format("ClickHouse sent a row of {} fields for {} columns", fields.size(), names.size()));
        for (size_t c = 0; c < fields.size(); ++c) {
            std::string_view text = fields[c];
            // NULL is tested on the raw field. A real text \N arrives with its backslash doubled,
            // fails this test and is unescaped to text below.
            if (text == "\\N") {
                cells[c] = Cell::null();
                continue;
            }
            if (text.find('\\') != std::string_view::npos) {
                unescape_tsv(text, unescaped[c]);
                text = unescaped[c];
            }
            // Only Bool is converted here; numbers and dates go on as text, with their kind
            // already announced in sink.begin.
            cells[c] = kinds[c] == ColumnType::Bool ? Cell::boolean(text == "true" || text == "1")
                                                    : Cell::text(text);
        }
        // The sink ends the reading early by returning false; the remaining lines are not parsed.
        if (!sink.append_row(cells)) return;
    }
}

std::vector<std::string> ClickHouse::get_database_list() {
    return first_column("SELECT name FROM system.databases");
}

// The script's id travels as a query parameter, so its quotes need no care in the SQL; table is
// put into the text as it stands.
std::optional<std::string> ClickHouse::read_cube_script(const std::string& table,
                                                        const std::string& table_name) {
    ResultTable script(1);
    run("SELECT definition FROM " + table + " WHERE id = {id:String}", script, {{"id", table_name}});
    return first_text(script);
}

void ClickHouse::sql_request_into(ResultSink& sink, const std::string& sql_text, const std::string& database,
                                  const std::string& user_name, const std::optional<std::string>& query_id) {
    // A statement without an id from the caller gets a fresh one, so each runs under an id.
    const std::string id = query_id ? *query_id : uuid4();
    std::string sql = sql_text;
    // The clause is added before formatting, so the logged text is the text that is sent.
    if (!sql.empty()) sql += settings_clause(user_name);
    sql = dbm.sql_format(std::move(sql));
    log_sql(write_log_, sql);
    run(sql, sink, {}, id);
}

bool ClickHouse::cancel_request(const std::optional<std::string>& query_id) {
    // Without an id there is nothing to kill, and no request is made.
    if (!query_id || query_id->empty()) return false;
    try {
        // SYNC makes the server answer only after the query has stopped. The rows of the reply are
        // not looked at: true means the KILL statement itself succeeded.
        run("KILL QUERY WHERE query_id = {qid:String} SYNC", {{"qid", *query_id}});
        return true;
    } catch (const ConnectionError&) {
        throw;  // an unreachable engine is the request's connection error, not a failed cancel
    } catch (const std::exception& e) {
        logger().error("{}", log_escape(e.what()));
        return false;
    }
}

} // namespace qv
