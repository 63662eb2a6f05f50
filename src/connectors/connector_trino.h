#pragma once
// Work with Trino, over its HTTP client protocol with Basic authentication. A catalog of the XMLA client is a
// Trino schema: the catalog list gathers the schemas of every Trino catalog, and the SQL names only the
// schema, which Trino resolves in the connection's default catalog.
#include "connectors/connector.h"
#include "connectors/http_client.h"

#include <chrono>
#include <stdexcept>

namespace qv {

//! A failure Trino reported (error document or HTTP status), or a reply that breaks the protocol.
struct TrinoError : std::runtime_error {
    using runtime_error::runtime_error;
};

//! Trino's dialect.
class TrinoDialect final : public SqlDialect {
public:
    std::string tostring_text(std::string_view text) const override;
    std::string iif(std::string_view condition, std::string_view true_value,
                    std::string_view false_value) const override;
    std::string if_null(std::string_view value, std::string_view null_value) const override;
    std::string ilike(std::string_view column, std::string_view pattern) const override;
    //! Single quotes, a quote inside doubled (Trino's literals give backslashes no meaning).
    std::string quote_literal(std::string_view text) const override;
};

class Trino : public DbConnector {
public:
    //! Required keys of `credentials`: host, port, user, catalog (the default catalog), http_scheme ("http"
    //! or "https"), password, verify (true/false, or a text naming a CA bundle file). A password is sent only
    //! over https. On first use one request checks that the server answers.
    explicit Trino(const Value& credentials, bool write_log = false);

    std::string name() const override { return "Trino"; }
    const SqlDialect& dialect() const override { return dialect_; }

    std::vector<std::string> get_database_list() override;
    //! An empty text gives the empty table without contacting Trino; a failing statement throws. Column names
    //! come back as `fixcase` gives them (Trino folds unquoted names to lower case).
    void sql_request_into(ResultSink& sink, const std::string& sql_text, const std::string& database,
                          const std::string& user_name = "",
                          const std::optional<std::string>& query_id = std::nullopt) override;

    //! Runs one statement, page after page, handing its rows to `sink`; when the sink wants no more, the
    //! query is dropped on the server.
    void execute(const std::string& sql, ResultSink& sink);

    //! Attempts of one request that Trino answers with 502, 503, 504 or 429 before giving up.
    static constexpr int max_attempts = 5;

    const HttpOptions& http_options() const { return client_.options(); }

private:
    void open_connection() override;
    std::optional<std::string> read_cube_script(const std::string& table,
                                                const std::string& table_name) override;
    void fetch(const std::string& sql, ResultSink& sink) override { execute(sql, sink); }
    HttpReply send(std::string_view method, const std::string& url, std::string_view body);

    static inline const TrinoDialect dialect_;
    Value credentials_;
    bool write_log_;
    std::string url_;
    std::vector<std::string> headers_;
    HttpClient client_;
};

} // namespace qv
