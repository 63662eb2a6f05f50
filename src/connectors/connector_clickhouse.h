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

class ClickHouse : public DbConnector {
public:
    //! Keys of `credentials`: host, port, user, password (required); secure (TLS, default on: off only for
    //! false or any letter case of the text "false"); verify (certificate check, default true; a text names a
    //! CA bundle file and checks against it); query_timeout (seconds, default 300). Connects and checks the
    //! login with one statement.
    explicit ClickHouse(const Value& credentials, bool write_log = false);

    std::string name() const override { return "ClickHouse"; }

    std::string tostring_text(std::string_view text) const override;
    std::string iif(std::string_view condition, std::string_view true_value,
                    std::string_view false_value) const override;
    std::string if_null(std::string_view value, std::string_view null_value) const override;
    std::string ilike(std::string_view column, std::string_view pattern) const override;
    //! Single quotes; a backslash and a quote inside are preceded by a backslash.
    std::string quote_literal(std::string_view text) const override;

    std::vector<std::string> get_database_list() override;
    std::vector<std::string> get_tables_list(const std::string& database) override;
    Value get_cube_definition(const std::string& database, const std::string& table_name,
                              const std::string& user_name, const Value& user_groups) override;
    ResultTable sql_request(const std::string& sql_text, const std::string& database,
                            const std::string& user_name = "",
                            const std::optional<std::string>& query_id = std::nullopt) override;
    bool supports_cancel() const override { return true; }
    bool cancel_request(const std::optional<std::string>& query_id) override;

    //! The cube script stored under `table_name` in the catalog; throws std::out_of_range when none is.
    std::string read_cube_script(const std::string& database, const std::string& table_name);

    //! Runs `sql` with server-side query parameters (`{name:Type}` in the text) and, when given, the query id.
    ResultTable run(const std::string& sql, const std::map<std::string, std::string>& params = {},
                    const std::optional<std::string>& query_id = std::nullopt);

    //! The settings clause appended to every non-empty statement of `user_name`.
    static std::string settings_clause(std::string_view user_name);
    //! A ClickHouse reply in TabSeparatedWithNamesAndTypes as a table; an empty reply is the empty table.
    static ResultTable parse_tsv(std::string_view body);

    const HttpOptions& http_options() const { return client_.options(); }
    const std::string& url() const { return url_; }

private:
    Value credentials_;
    bool write_log_;
    std::string url_;
    std::vector<std::string> auth_headers_;
    HttpClient client_;
};

} // namespace qv
