#include "connectors/connector_starrocks.h"

#include "common/log.h"
#include "common/text.h"
#include "common/result_values.h"

#include <fmt/format.h>

#include <cmath>
#include <stdexcept>

namespace qv {

namespace {

unsigned int port_number(const Value& credentials) {
    const Value& v = get_or_none(credentials, "port");
    if (v.is_null()) credential_text(credentials, "port");  // throws the missing-key error
    long long port = -1;
    if (v.is_number_integer()) {
        port = v.get<long long>();
    } else if (v.is_number_float()) {
        const double d = v.get<double>();
        if (d == std::trunc(d) && d >= 0 && d < 65536) port = static_cast<long long>(d);
    } else if (v.is_string()) {
        const std::string& s = v.get_ref<const std::string&>();
        if (!s.empty() && s.size() <= 5 && s.find_first_not_of("0123456789") == std::string::npos)
            port = std::stoll(s);
    }
    if (port < 1 || port > 65535)
        throw std::invalid_argument(fmt::format("CREDENTIAL_DB key 'port' is no port number: {}", v.dump()));
    return static_cast<unsigned int>(port);
}

ColumnType column_type(const MYSQL_FIELD& f) {
    switch (f.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR: return ColumnType::Integer;
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE: return ColumnType::Real;
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL: return ColumnType::Decimal;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE: return ColumnType::Date;
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP: return ColumnType::DateTime;
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_STRING:
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB:
    case MYSQL_TYPE_ENUM:
    case MYSQL_TYPE_SET: return ColumnType::Text;
    default: return ColumnType::Other;
    }
}

} // namespace

StarRocks::StarRocks(const Value& credentials, bool write_log)
    : credentials_(credentials)
    , write_log_(write_log) {
    // Every key is read before the connection is tried.
    host_ = credential_text(credentials, "host");
    port_ = port_number(credentials);
    user_ = credential_text(credentials, "user");
    password_ = credential_text(credentials, "password");
    if (!credentials.is_object() || !credentials.contains("ssl_disabled"))
        credential_text(credentials, "ssl_disabled");  // throws the missing-key error
    const Value& ssl_disabled_value = credentials.at("ssl_disabled");
    if (!ssl_disabled_value.is_boolean() && !ssl_disabled_value.is_null())
        throw std::invalid_argument("CREDENTIAL_DB key 'ssl_disabled' must be true or false");
    ssl_disabled_ = ssl_disabled_value.is_boolean() && ssl_disabled_value.get<bool>();
    if (!credentials.contains("ssl_ca")) credential_text(credentials, "ssl_ca");  // throws the missing-key error
    ssl_ca_ = credentials.at("ssl_ca").is_null() ? std::string() : credential_text(credentials, "ssl_ca");
}

void StarRocks::open_connection() {
    client_.reset(mysql_init(nullptr));
    if (!client_) throw std::runtime_error("out of memory while connecting");
    MYSQL* c = client_.get();
    // TCP even for "localhost" (the client library would take a local socket), utf8mb4 texts, and no
    // LOCAL INFILE: a server can never ask this client for its files.
    const unsigned int protocol = MYSQL_PROTOCOL_TCP;
    mysql_optionsv(c, MYSQL_OPT_PROTOCOL, &protocol);
    mysql_optionsv(c, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    const unsigned int no_infile = 0;
    mysql_optionsv(c, MYSQL_OPT_LOCAL_INFILE, &no_infile);
    if (!ssl_disabled_) {
        const my_bool on = 1;
        mysql_optionsv(c, MYSQL_OPT_SSL_ENFORCE, &on);
        mysql_optionsv(c, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &on);
        if (!ssl_ca_.empty()) mysql_optionsv(c, MYSQL_OPT_SSL_CA, ssl_ca_.c_str());
    }
    if (!mysql_real_connect(c, host_.c_str(), user_.c_str(), password_.c_str(), nullptr, port_, nullptr, 0))
        throw std::runtime_error(mask_secret(mysql_error(c), password_));
    if (mysql_autocommit(c, 1)) throw std::runtime_error(mysql_error(c));
    // The dialect's literals count on backslash escapes; a server whose default mode turns them off gets
    // them back for this session (the status of the last reply tells).
    if (c->server_status & SERVER_STATUS_NO_BACKSLASH_ESCAPES) {
        const std::string sql = "SET SESSION sql_mode = TRIM(BOTH ',' FROM REPLACE(CONCAT(',', "
                                "@@SESSION.sql_mode, ','), ',NO_BACKSLASH_ESCAPES,', ','))";
        if (mysql_real_query(c, sql.data(), sql.size())) throw std::runtime_error(mysql_error(c));
    }
}

std::string StarRocksDialect::tostring_text(std::string_view text) const {
    return fmt::format("CAST({} AS STRING)", text);
}

std::string StarRocksDialect::iif(std::string_view condition, std::string_view true_value,
                                  std::string_view false_value) const {
    return fmt::format("IF({}, {}, {})", condition, true_value, false_value);
}

std::string StarRocksDialect::if_null(std::string_view value, std::string_view null_value) const {
    return fmt::format("IFNULL({},{})", value, null_value);
}

std::string StarRocksDialect::ilike(std::string_view column, std::string_view pattern) const {
    return fmt::format(" LOWER({}) LIKE LOWER({})", column, pattern);
}

std::string StarRocksDialect::quote_literal(std::string_view text) const {
    // A doubled quote is a quote in either mode, and a doubled backslash never escapes the closing quote.
    std::string out;
    out.reserve(text.size() + 2);
    out += '\'';
    for (char c : text) {
        if (c == '\'' || c == '\\') out += c;
        if (c == '\0' || c == '\n' || c == '\r') {  // escaped, so no literal spans lines
            out += c == '\0' ? "\\0" : c == '\n' ? "\\n" : "\\r";
            continue;
        }
        out += c;
    }
    out += '\'';
    return out;
}

void StarRocks::stream(const std::string& sql, ResultSink& sink) {
    connect();
    MYSQL* c = client_.get();
    if (mysql_real_query(c, sql.data(), sql.size())) throw std::runtime_error(mysql_error(c));
    // Rows are read off the connection as they come, never held twice.
    const MysqlResult res(mysql_use_result(c));
    if (!res) {
        if (mysql_field_count(c) != 0) throw std::runtime_error(mysql_error(c));
        sink.begin({});
        return;
    }
    const unsigned int ncols = mysql_num_fields(res.get());
    const MYSQL_FIELD* fields = mysql_fetch_fields(res.get());
    std::vector<ResultColumn> columns;
    columns.reserve(ncols);
    for (unsigned int i = 0; i < ncols; ++i)
        columns.push_back({std::string(fields[i].name, fields[i].name_length), column_type(fields[i])});
    std::vector<ColumnType> types;
    for (const auto& col : columns) types.push_back(col.type);
    sink.begin(std::move(columns));
    std::vector<Cell> cells(ncols);
    bool wanted = true;  // once the sink wants no more, the rest is read and dropped
    while (MYSQL_ROW row = mysql_fetch_row(res.get())) {
        if (!wanted) continue;
        const unsigned long* lengths = mysql_fetch_lengths(res.get());
        for (unsigned int i = 0; i < ncols; ++i) {
            const std::string_view text = row[i] ? std::string_view(row[i], lengths[i]) : std::string_view();
            // MySQL's zero date reads as no value.
            cells[i] = !row[i] || (types[i] == ColumnType::Date && text == "0000-00-00") ? Cell::null()
                                                                                         : Cell::text(text);
        }
        wanted = sink.append_row(cells);
    }
    // Some errors (a killed query) only show up while the rows are read; once the sink has what it wanted,
    // they no longer matter.
    if (wanted && mysql_errno(c)) throw std::runtime_error(mysql_error(c));
}

void StarRocks::fetch(const std::string& sql, ResultSink& sink) { stream(sql, sink); }

std::vector<std::string> StarRocks::get_database_list() { return first_column_logged("SHOW DATABASES"); }

std::optional<std::string> StarRocks::read_cube_script(const std::string& olap_table,
                                                       const std::string& table_name) {
    // Older StarRocks has no server-side prepared statements: the cube name is bound on the client, as an
    // escaped literal in place of the one placeholder.
    ResultTable table(1);
    stream("SELECT definition FROM " + olap_table + " WHERE id = " + dialect_.quote_literal(table_name),
           table);
    return first_text(table);
}

void StarRocks::sql_request_into(ResultSink& sink, const std::string& sql_text, const std::string& database,
                                 const std::string& user_name, const std::optional<std::string>& query_id) {
    if (sql_text.empty()) return;
    const std::string sql = dbm.sql_format(sql_text);
    log_sql(write_log_, sql);
    stream(sql, sink);
}

} // namespace qv
