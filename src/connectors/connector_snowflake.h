#pragma once
// Work with Snowflake, over the REST protocol of Snowflake's own drivers: a login with user and password
// opens a session, each statement is one query request in it (bound values travel beside the text), a
// statement still running is polled, and large results arrive as compressed JSON chunks. The session ends
// when the connector is released.
//
// The one catalog is the configured schema, shown with blanks for dots. Every operation runs three
// statements in the session: "use warehouse", "use schema" and its own.
#include "connectors/connector.h"
#include "connectors/http_client.h"

#include <stdexcept>

namespace qv {

//! A failure Snowflake reported (its code, SQL state and message), or a reply outside the protocol.
struct SnowflakeError : std::runtime_error {
    using runtime_error::runtime_error;
};

//! Snowflake's dialect.
class SnowflakeDialect final : public SqlDialect {
public:
    std::string tostring_text(std::string_view text) const override;
    std::string iif(std::string_view condition, std::string_view true_value,
                    std::string_view false_value) const override;
    std::string if_null(std::string_view value, std::string_view null_value) const override;
    std::string ilike(std::string_view column, std::string_view pattern) const override;
    //! Single quotes; a backslash and a quote inside are preceded by a backslash.
    std::string quote_literal(std::string_view text) const override;
};

class Snowflake : public DbConnector {
public:
    //! Keys of `credentials`: user, password, account (required: the login); warehouse and schema (read by
    //! the operations that need them); host (default <account>.snowflakecomputing.com), port (default 443)
    //! and protocol (default and only "https": the password never travels in the clear); verify (TLS
    //! check: true, false or a CA bundle file; default true). On first use the connector logs in.
    explicit Snowflake(const Value& credentials, bool write_log = false);
    //! Ends the session on the server, if one was opened.
    ~Snowflake() override;

    std::string name() const override { return "Snowflake"; }
    const SqlDialect& dialect() const override { return dialect_; }

    //! The one catalog: the configured schema with its dots turned into blanks. Runs no statement.
    std::vector<std::string> get_database_list() override;
    //! Checks the catalog first, then runs the two use statements and `sql_text`. Column names come back as
    //! `fixcase` gives them (Snowflake folds unquoted names to upper case).
    void sql_request_into(ResultSink& sink, const std::string& sql_text, const std::string& database,
                          const std::string& user_name = "",
                          const std::optional<std::string>& query_id = std::nullopt) override;

    //! Runs one statement in the session, with `bindings` for its "?" placeholders (as texts), into `sink`.
    void execute(const std::string& sql, ResultSink& sink, const std::vector<std::string>& bindings = {});

    //! The schema path of a catalog name: its blanks turned into dots, checked by safe_identifier.
    static std::string schema_path(const std::string& database);

    const HttpOptions& http_options() const { return client_.options(); }
    const std::string& url() const { return url_; }

    //! How the connector repeats a request that Snowflake or the result store failed for a passing reason
    //! (HTTP 429, 500, 502, 503, 504, a broken connection). The defaults suit the service; tests shorten them.
    void set_retry_policy(const RetryPolicy& policy) { retry_ = policy; }

private:
    void open_connection() override;
    //! The schema path + ".olap_definition"; the path is also kept as the schema the next listing selects.
    std::string olap_definition_table(const std::string& database) const override;
    std::optional<std::string> read_cube_script(const std::string& table,
                                                const std::string& table_name) override;
    void fetch(const std::string& sql, ResultSink& sink) override;
    bool partial_cube_list() const override { return false; }

    //! "use warehouse", "use schema `path`", then `sql`.
    void run_in_schema(const std::string& path, const std::string& sql, ResultSink& sink,
                       const std::vector<std::string>& bindings = {});
    //! The reply envelope of one request to Snowflake, as JSON. A session whose token has expired is renewed
    //! with the master token and the request sent once more; a renewal that fails is a ConnectionError.
    Value send(std::string_view method, const std::string& path, const std::string& body);
    //! One request to Snowflake with `headers`, repeated under the retry policy while it fails for a passing
    //! reason. Each attempt carries an id of its own (request_guid); a repeated one also says which attempt
    //! it is and why, as the drivers do. `path` keeps its requestId throughout, by which Snowflake runs a
    //! statement once however often it arrives.
    HttpReply exchange(std::string_view method, const std::string& path, const std::vector<std::string>& headers,
                          const std::string& body);
    //! Gets a new session token with the master token.
    void renew_session();
    //! Hands a successful query's rows (inline, then chunk after chunk) to `sink`.
    void read_result(const Value& data, ResultSink& sink);
    std::vector<std::string> session_headers() const;

    static inline const SnowflakeDialect dialect_;
    Value credentials_;
    bool write_log_;
    std::string url_;
    std::string password_;
    std::string token_;  //!< the session's token, once logged in
    std::string master_token_;  //!< renews the session's token when it expires
    RetryPolicy retry_;
    long long sequence_ = 0;
    mutable std::string listing_schema_;
    HttpClient client_;
};

} // namespace qv
