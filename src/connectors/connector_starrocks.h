#pragma once
// StarRocks over the MySQL protocol (libmariadb). A catalog is a StarRocks database; the connection has no
// default database, so every statement names its tables in full.
#include "common/c_handles.h"
#include "connectors/connector.h"

#include <mysql.h>

namespace qv {

using MysqlConn = CHandle<MYSQL, mysql_close>;
using MysqlResult = CHandle<MYSQL_RES, mysql_free_result>;

class StarRocks final : public DbConnector {
public:
    //! Connects with the CREDENTIAL_DB keys host, port (a number or a text of digits), user, password,
    //! ssl_disabled (true or false) and ssl_ca (the CA file that checks the server; none for the system's
    //! CAs), all required. With TLS on, the connection is encrypted and the server's certificate and host
    //! name are checked. Autocommit, utf8mb4. Throws on a bad or missing key or a refused connection, with
    //! the client's text (never the password).
    explicit StarRocks(const Value& credentials, bool write_log = false);

    std::string name() const override { return "StarRocks"; }

    std::string tostring_text(std::string_view text) const override;
    std::string iif(std::string_view condition, std::string_view true_value,
                    std::string_view false_value) const override;
    std::string if_null(std::string_view value, std::string_view null_value) const override;
    std::string ilike(std::string_view column, std::string_view pattern) const override;
    //! Backslash-escaped (quotes, backslashes, NUL, line breaks, Ctrl-Z) as the connection's SQL mode
    //! requires, between single quotes.
    std::string quote_literal(std::string_view text) const override;

    //! SHOW DATABASES; a failure is logged and the names read so far are returned.
    std::vector<std::string> get_database_list() override;
    std::vector<std::string> get_tables_list(const std::string& database) override;
    Value get_cube_definition(const std::string& database, const std::string& table_name,
                              const std::string& user_name, const Value& user_groups) override;
    //! An empty text gives the empty table without touching the engine; so does a statement without a
    //! result set. A failing statement throws the engine's error text. Column names are kept as reported.
    ResultTable sql_request(const std::string& sql_text, const std::string& database,
                            const std::string& user_name = "",
                            const std::optional<std::string>& query_id = std::nullopt) override;

private:
    //! Runs `sql`; the result set when it has one. Throws the engine's error text on failure.
    MysqlResult query(const std::string& sql);
    //! The first column of every row of `sql`; a failure is logged and the names read so far are returned.
    std::vector<std::string> first_column_logged(const std::string& sql);

    Value credentials_;
    bool write_log_;
    MysqlConn client_;
};

} // namespace qv
