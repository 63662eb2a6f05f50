#include "connectors/connector_starrocks.h"

#include "common/log.h"
#include "common/text.h"
#include "connectors/result_values.h"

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

Value cell_value(std::string_view text, ColumnType type) {
    switch (type) {
    case ColumnType::Integer: return integer_value(text);
    case ColumnType::Real: return real_value(text);
    case ColumnType::DateTime: return datetime_value(text);
    case ColumnType::Date:
        if (text == "0000-00-00") return Value(nullptr);  // MySQL's zero date reads as no value
        return Value(std::string(text));
    default: return Value(std::string(text));  // decimals keep the engine's exact text
    }
}

ResultTable to_table(MYSQL_RES* res) {
    ResultTable table;
    const unsigned int ncols = mysql_num_fields(res);
    const MYSQL_FIELD* fields = mysql_fetch_fields(res);
    table.columns.reserve(ncols);
    for (unsigned int c = 0; c < ncols; ++c)
        table.columns.push_back({std::string(fields[c].name, fields[c].name_length), column_type(fields[c])});
    table.rows.reserve(mysql_num_rows(res));
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
        const unsigned long* lengths = mysql_fetch_lengths(res);
        std::vector<Value> values;
        values.reserve(ncols);
        for (unsigned int c = 0; c < ncols; ++c) {
            if (!row[c]) {
                values.emplace_back(nullptr);
                continue;
            }
            values.push_back(cell_value(std::string_view(row[c], lengths[c]), table.columns[c].type));
        }
        table.rows.push_back(std::move(values));
    }
    return table;
}

} // namespace

StarRocks::StarRocks(const Value& credentials, bool write_log)
    : credentials_(credentials)
    , write_log_(write_log) {
    // Every key is read before the connection is tried.
    const std::string host = credential_text(credentials, "host");
    const unsigned int port = port_number(credentials);
    const std::string user = credential_text(credentials, "user");
    const std::string password = credential_text(credentials, "password");
    if (!credentials.is_object() || !credentials.contains("ssl_disabled"))
        credential_text(credentials, "ssl_disabled");  // throws the missing-key error
    const Value& ssl_disabled_value = credentials.at("ssl_disabled");
    if (!ssl_disabled_value.is_boolean() && !ssl_disabled_value.is_null())
        throw std::invalid_argument("CREDENTIAL_DB key 'ssl_disabled' must be true or false");
    const bool ssl_disabled = ssl_disabled_value.is_boolean() && ssl_disabled_value.get<bool>();
    if (!credentials.contains("ssl_ca")) credential_text(credentials, "ssl_ca");  // throws the missing-key error
    const std::string ssl_ca =
        credentials.at("ssl_ca").is_null() ? std::string() : credential_text(credentials, "ssl_ca");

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
    if (!ssl_disabled) {
        const my_bool on = 1;
        mysql_optionsv(c, MYSQL_OPT_SSL_ENFORCE, &on);
        mysql_optionsv(c, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &on);
        if (!ssl_ca.empty()) mysql_optionsv(c, MYSQL_OPT_SSL_CA, ssl_ca.c_str());
    }
    if (!mysql_real_connect(c, host.c_str(), user.c_str(), password.c_str(), nullptr, port, nullptr, 0))
        throw std::runtime_error(mask_secret(mysql_error(c), password));
    if (mysql_autocommit(c, 1)) throw std::runtime_error(mysql_error(c));
}

std::string StarRocks::tostring_text(std::string_view text) const {
    return fmt::format("CAST({} AS STRING)", text);
}

std::string StarRocks::iif(std::string_view condition, std::string_view true_value,
                           std::string_view false_value) const {
    return fmt::format("IF({}, {}, {})", condition, true_value, false_value);
}

std::string StarRocks::if_null(std::string_view value, std::string_view null_value) const {
    return fmt::format("IFNULL({},{})", value, null_value);
}

std::string StarRocks::ilike(std::string_view column, std::string_view pattern) const {
    return fmt::format(" LOWER({}) LIKE LOWER({})", column, pattern);
}

std::string StarRocks::quote_literal(std::string_view text) const {
    std::string out(2 * text.size() + 3, '\0');
    const unsigned long n = mysql_real_escape_string(client_.get(), out.data() + 1, text.data(), text.size());
    if (n == static_cast<unsigned long>(-1)) throw std::invalid_argument("cannot escape a text literal");
    out[0] = '\'';
    out[n + 1] = '\'';
    out.resize(n + 2);
    return out;
}

MysqlResult StarRocks::query(const std::string& sql) {
    MYSQL* c = client_.get();
    if (mysql_real_query(c, sql.data(), sql.size())) throw std::runtime_error(mysql_error(c));
    MysqlResult res(mysql_store_result(c));
    // Some errors (a killed query) only show up while the rows are read.
    if (!res && mysql_field_count(c) != 0) throw std::runtime_error(mysql_error(c));
    return res;
}

std::vector<std::string> StarRocks::first_column_logged(const std::string& sql) {
    std::vector<std::string> names;
    try {
        const MysqlResult res = query(sql);
        if (res)
            while (MYSQL_ROW row = mysql_fetch_row(res.get()))
                if (row[0]) names.emplace_back(row[0], mysql_fetch_lengths(res.get())[0]);
    } catch (const std::exception& e) {
        logger().error("{}", e.what());
    }
    return names;
}

std::vector<std::string> StarRocks::get_database_list() { return first_column_logged("SHOW DATABASES"); }

std::vector<std::string> StarRocks::get_tables_list(const std::string& database) {
    const std::string db = dbm.safe_identifier(database);  // a refused name is never swallowed
    return first_column_logged("SELECT id FROM " + db + ".olap_definition");
}

Value StarRocks::get_cube_definition(const std::string& database, const std::string& table_name,
                                     const std::string& user_name, const Value& user_groups) {
    const std::string db = dbm.safe_identifier(database);
    // Older StarRocks has no server-side prepared statements: the cube name is bound on the client, as an
    // escaped literal in place of the one placeholder.
    const MysqlResult res =
        query("SELECT definition FROM " + db + ".olap_definition WHERE id = " + quote_literal(table_name));
    MYSQL_ROW row = res ? mysql_fetch_row(res.get()) : nullptr;
    if (!row || mysql_num_fields(res.get()) == 0)
        throw std::out_of_range(fmt::format("No cube {} in {}.olap_definition", py_repr(table_name), db));
    const std::string view_query =
        row[0] ? std::string(row[0], mysql_fetch_lengths(res.get())[0]) : std::string();
    return dbm.get_cube_definition(view_query, user_name, user_groups);
}

ResultTable StarRocks::sql_request(const std::string& sql_text, const std::string& database,
                                   const std::string& user_name, const std::optional<std::string>& query_id) {
    if (sql_text.empty()) return {};
    const std::string sql = dbm.sql_format(sql_text);
    log_sql(write_log_, sql);
    const MysqlResult res = query(sql);
    if (!res) return {};
    return to_table(res.get());
}

} // namespace qv
