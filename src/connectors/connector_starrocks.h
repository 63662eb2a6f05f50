#pragma once
// StarRocks over the MySQL protocol (libmariadb). A catalog is a StarRocks database; the connection has no
// default database, so every statement names its tables in full.
#include "common/c_handles.h"
#include "connectors/connector.h"

#include <mysql.h>

namespace qv {

using MysqlConn = CHandle<MYSQL, mysql_close>;
using MysqlResult = CHandle<MYSQL_RES, mysql_free_result>;

//! The MySQL dialect of StarRocks. A literal is written so that no text can end it early whether or not
//! the session honours backslash escapes; the connector keeps them honoured, and then it reads back exactly.
class StarRocksDialect final : public SqlDialect {
public:
    std::string tostring_text(std::string_view text) const override;
    std::string iif(std::string_view condition, std::string_view true_value,
                    std::string_view false_value) const override;
    std::string if_null(std::string_view value, std::string_view null_value) const override;
    std::string ilike(std::string_view column, std::string_view pattern) const override;
    //! Between single quotes: a quote doubled, a backslash doubled, a NUL as "\0".
    std::string quote_literal(std::string_view text) const override;
};

class StarRocks final : public DbConnector {
public:
    //! Reads the CREDENTIAL_DB keys host, port (a number or a text of digits), user, password, ssl_disabled
    //! (true or false) and ssl_ca (the CA file that checks the server; none for the system's CAs), all
    //! required; throws on a bad or missing key. The connection opens on first use: with TLS on it is
    //! encrypted and the server's certificate and host name are checked. Autocommit, utf8mb4, backslash
    //! escapes honoured. A refused connection fails with the client's text (never the password).
    explicit StarRocks(const Value& credentials, bool write_log = false);

    std::string name() const override { return "StarRocks"; }
    const SqlDialect& dialect() const override { return dialect_; }

    //! SHOW DATABASES; a failure is logged and the names read so far are returned.
    std::vector<std::string> get_database_list() override;
    //! An empty text gives the empty table without touching the engine; so does a statement without a
    //! result set. A failing statement throws the engine's error text. Column names are kept as reported.
    void sql_request_into(ResultSink& sink, const std::string& sql_text, const std::string& database,
                          const std::string& user_name = "",
                          const std::optional<std::string>& query_id = std::nullopt) override;

private:
    void open_connection() override;
    std::optional<std::string> read_cube_script(const std::string& table,
                                                const std::string& table_name) override;
    void fetch(const std::string& sql, ResultSink& sink) override;
    //! Runs `sql` and hands its rows to `sink` as they arrive. Throws the engine's error text on failure.
    void stream(const std::string& sql, ResultSink& sink);

    static inline const StarRocksDialect dialect_;
    Value credentials_;
    bool write_log_;
    std::string host_, user_, password_, ssl_ca_;
    unsigned int port_ = 0;
    bool ssl_disabled_ = false;
    MysqlConn client_;
};

} // namespace qv
