#pragma once
// Work with ClickHouse, over its HTTP interface. A catalog is a ClickHouse database. Every statement runs
// under a query id, with join_use_nulls and a log comment naming the user, so that a Cancel from another
// request can kill it by that id.
#include "connectors/connector.h"
#include "connectors/http_client.h"

#include <map>
#include <stdexcept>

namespace qv {

//! An error ClickHouse reported for a statement; the text is ClickHouse's own.
struct ClickHouseError : std::runtime_error {
    using runtime_error::runtime_error;
};

//! ClickHouse's dialect.
class ClickHouseDialect final : public SqlDialect {
public:
    std::string tostring_text(std::string_view text) const override;
    std::string iif(std::string_view condition, std::string_view true_value,
                    std::string_view false_value) const override;
    std::string if_null(std::string_view value, std::string_view null_value) const override;
    std::string ilike(std::string_view column, std::string_view pattern) const override;
    //! Single quotes; a backslash and a quote inside are preceded by a backslash.
    std::string quote_literal(std::string_view text) const override;
};

class ClickHouse : public DbConnector {
public:
    //! Keys of `credentials`: host, port, user, password (required); secure (TLS, default on: off only for
    //! false or any letter case of the text "false"); verify (certificate check, default true; a text names a
    //! CA bundle file and checks against it); query_timeout (seconds, default 300). On first use one
    //! statement checks that the server answers and takes the login.
    explicit ClickHouse(const Value& credentials, bool write_log = false);

    std::string name() const override { return "ClickHouse"; }
    const SqlDialect& dialect() const override { return dialect_; }

    std::vector<std::string> get_database_list() override;
    void sql_request_into(ResultSink& sink, const std::string& sql_text, const std::string& database,
                          const std::string& user_name = "",
                          const std::optional<std::string>& query_id = std::nullopt) override;
    bool supports_cancel() const override { return true; }
    bool cancel_request(const std::optional<std::string>& query_id) override;

    //! Runs `sql` with server-side query parameters (`{name:Type}` in the text) and, when given, the query
    //! id, into `sink`.
    void run(const std::string& sql, ResultSink& sink, const std::map<std::string, std::string>& params = {},
             const std::optional<std::string>& query_id = std::nullopt);
    //! The same, into a table.
    ResultTable run(const std::string& sql, const std::map<std::string, std::string>& params = {});

    //! The settings clause appended to every non-empty statement of `user_name`.
    static std::string settings_clause(std::string_view user_name);
    //! A ClickHouse reply in TabSeparatedWithNamesAndTypes into `sink`; an empty reply is a result without
    //! columns.
    static void parse_tsv(std::string_view body, ResultSink& sink);

    const HttpOptions& http_options() const { return client_.options(); }
    const std::string& url() const { return url_; }

private:
    void open_connection() override;
    std::optional<std::string> read_cube_script(const std::string& table,
                                                const std::string& table_name) override;
    void fetch(const std::string& sql, ResultSink& sink) override { run(sql, sink); }
    //! The reply body of one statement; throws ClickHouseError with the server's text when it fails.
    std::string post(const std::string& sql, const std::map<std::string, std::string>& params,
                     const std::optional<std::string>& query_id);

    static inline const ClickHouseDialect dialect_;
    Value credentials_;
    bool write_log_;
    std::string url_;
    std::string password_;
    std::vector<std::string> auth_headers_;
    HttpClient client_;
};

} // namespace qv
