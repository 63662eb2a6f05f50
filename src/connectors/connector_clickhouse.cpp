#include "connectors/connector_clickhouse.h"

#include "common/crypto.h"
#include "common/log.h"
#include "common/text.h"
#include "connectors/result_values.h"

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
    return true;
}

void apply_verify(const Value& credentials, HttpOptions& options) {
    const Value& v = get_or_none(credentials, "verify");
    if (v.is_null()) return;  // default: check against the system's trusted certificates
    if (v.is_string()) {
        options.ca_file = v.get<std::string>();
        return;
    }
    options.verify = truthy(v);
}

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

std::string unescape_tsv(std::string_view field) {
    std::string out;
    out.reserve(field.size());
    for (size_t i = 0; i < field.size(); ++i) {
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
    return out;
}

std::vector<std::string_view> split_tabs(std::string_view line) {
    std::vector<std::string_view> out;
    size_t start = 0;
    for (;;) {
        const size_t tab = line.find('\t', start);
        out.push_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
        if (tab == std::string_view::npos) return out;
        start = tab + 1;
    }
}

// Nullable(T) and LowCardinality(T) read as T.
std::string_view base_type(std::string_view type) {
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

Value field_value(std::string_view raw, ColumnType type) {
    if (raw == "\\N") return Value();
    const std::string text = unescape_tsv(raw);
    switch (type) {
    case ColumnType::Integer: return integer_value(text);
    case ColumnType::Real: return real_value(text);  // nan, inf and -inf included
    case ColumnType::Bool: return text == "true" || text == "1";
    case ColumnType::DateTime: return datetime_value(text);
    default: return text;
    }
}

} // namespace

ClickHouse::ClickHouse(const Value& credentials, bool write_log)
    : credentials_(credentials), write_log_(write_log), client_([&] {
          HttpOptions options;
          apply_verify(credentials, options);
          options.idle_timeout = timeout_of(credentials);
          return options;
      }()) {
    const std::string host = credential_text(credentials, "host");
    const std::string port = credential_text(credentials, "port");
    const std::string user = credential_text(credentials, "user");
    const std::string password = credential_text(credentials, "password");
    url_ = base_url(secure_of(credentials) ? "https" : "http", host, port) + "/";
    auth_headers_ = {"X-ClickHouse-User: " + user, "X-ClickHouse-Key: " + password};
    // The server answers and takes the login, or construction fails (with the password masked, should any
    // layer ever echo it).
    try {
        run("SELECT 1");
    } catch (const ClickHouseError& e) {
        throw ClickHouseError(mask_secret(e.what(), password));
    } catch (const HttpError& e) {
        throw HttpError(mask_secret(e.what(), password));
    }
}

std::string ClickHouse::tostring_text(std::string_view text) const { return fmt::format("toString({})", text); }

std::string ClickHouse::iif(std::string_view condition, std::string_view true_value,
                            std::string_view false_value) const {
    return fmt::format("if({}, {}, {})", condition, true_value, false_value);
}

std::string ClickHouse::if_null(std::string_view value, std::string_view null_value) const {
    return fmt::format("ifNull({},{})", value, null_value);
}

std::string ClickHouse::ilike(std::string_view column, std::string_view pattern) const {
    return fmt::format(" {} ILIKE {}", column, pattern);
}

std::string ClickHouse::quote_literal(std::string_view text) const {
    std::string out = "'";
    for (char c : text) {
        if (c == '\\' || c == '\'') out += '\\';
        out += c;
    }
    return out + "'";
}

std::string ClickHouse::settings_clause(std::string_view user_name) {
    std::string user;
    for (char c : user_name) {
        if (c == '\\' || c == '\'') user += '\\';
        user += c;
    }
    return "\nSETTINGS join_use_nulls=1, log_comment='user:" + user + ", app:quorvan'";
}

ResultTable ClickHouse::run(const std::string& sql, const std::map<std::string, std::string>& params,
                            const std::optional<std::string>& query_id) {
    std::string url = url_ + "?wait_end_of_query=1&default_format=TabSeparatedWithNamesAndTypes";
    if (query_id) url += "&query_id=" + url_encode(*query_id);
    for (const auto& [name, value] : params) url += "&param_" + url_encode(name) + "=" + url_encode(escape_param(value));
    std::vector<std::string> headers = auth_headers_;
    headers.push_back("Content-Type: text/plain; charset=utf-8");
    const HttpResponse reply = client_.post(url, sql, headers);
    if (reply.status != 200) {
        const std::string_view text = rstrip(reply.body);
        if (text.empty()) throw ClickHouseError(fmt::format("ClickHouse answered HTTP {}", reply.status));
        throw ClickHouseError(std::string(text));
    }
    return parse_tsv(reply.body);
}

ResultTable ClickHouse::parse_tsv(std::string_view body) {
    ResultTable table;
    if (body.empty()) return table;
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start < body.size()) {
        const size_t nl = body.find('\n', start);
        lines.push_back(body.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    if (lines.size() < 2) throw ClickHouseError("ClickHouse sent a reply without column names and types");
    const auto names = split_tabs(lines[0]);
    const auto types = split_tabs(lines[1]);
    if (names.size() != types.size()) throw ClickHouseError("ClickHouse sent a malformed reply header");
    std::vector<ColumnType> kinds;
    for (size_t c = 0; c < names.size(); ++c) {
        kinds.push_back(column_type(unescape_tsv(types[c])));
        table.columns.push_back({unescape_tsv(names[c]), kinds.back()});
    }
    for (size_t r = 2; r < lines.size(); ++r) {
        const auto fields = split_tabs(lines[r]);
        if (fields.size() != names.size())
            throw ClickHouseError(fmt::format("ClickHouse sent a row of {} fields for {} columns", fields.size(),
                                              names.size()));
        std::vector<Value> row;
        row.reserve(fields.size());
        for (size_t c = 0; c < fields.size(); ++c) row.push_back(field_value(fields[c], kinds[c]));
        table.rows.push_back(std::move(row));
    }
    return table;
}

std::vector<std::string> ClickHouse::get_database_list() {
    std::vector<std::string> names;
    for (const auto& row : run("SELECT name FROM system.databases").rows)
        names.push_back(row.at(0).is_string() ? row.at(0).get<std::string>() : row.at(0).dump());
    return names;
}

std::vector<std::string> ClickHouse::get_tables_list(const std::string& database) {
    const std::string name = dbm.safe_identifier(database);
    std::vector<std::string> cubes;
    try {
        for (const auto& row : run("SELECT id FROM " + name + ".olap_definition").rows)
            cubes.push_back(row.at(0).is_string() ? row.at(0).get<std::string>() : row.at(0).dump());
    } catch (const std::exception& e) {
        logger().error("{}", e.what());
    }
    return cubes;
}

std::string ClickHouse::read_cube_script(const std::string& database, const std::string& table_name) {
    const std::string name = dbm.safe_identifier(database);
    const ResultTable table =
        run("SELECT definition FROM " + name + ".olap_definition WHERE id = {id:String}", {{"id", table_name}});
    if (table.rows.empty() || table.rows[0].empty())
        throw std::out_of_range(fmt::format("No cube {} in {}.olap_definition", py_repr(table_name), name));
    const Value& v = table.rows[0][0];
    return v.is_string() ? v.get<std::string>() : std::string();
}

Value ClickHouse::get_cube_definition(const std::string& database, const std::string& table_name,
                                      const std::string& user_name, const Value& user_groups) {
    return dbm.get_cube_definition(read_cube_script(database, table_name), user_name, user_groups);
}

ResultTable ClickHouse::sql_request(const std::string& sql_text, const std::string& database,
                                    const std::string& user_name, const std::optional<std::string>& query_id) {
    const std::string id = query_id ? *query_id : uuid4();
    std::string sql = sql_text;
    if (!sql.empty()) sql += settings_clause(user_name);
    sql = dbm.sql_format(std::move(sql));
    log_sql(write_log_, sql);
    return run(sql, {}, id);
}

bool ClickHouse::cancel_request(const std::optional<std::string>& query_id) {
    if (!query_id || query_id->empty()) return false;
    try {
        run("KILL QUERY WHERE query_id = {qid:String} SYNC", {{"qid", *query_id}});
        return true;
    } catch (const std::exception& e) {
        logger().error("{}", e.what());
        return false;
    }
}

} // namespace qv
