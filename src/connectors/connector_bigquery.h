#pragma once
// Work with Google BigQuery, over its REST API (v2) with a service-account key. The project is the key's
// project; a catalog of the XMLA client is a dataset of it, shown as "<project> <dataset>". The SQL names its
// tables with their dataset (and project), in backquotes.
#include "connectors/connector.h"
#include "connectors/google_service_account.h"
#include "connectors/http_client.h"

#include <stdexcept>

namespace qv {

//! A failure BigQuery reported (its error message), or a reply outside the protocol.
struct BigQueryError : std::runtime_error {
    using runtime_error::runtime_error;
};

//! BigQuery's dialect (GoogleSQL).
class BigQueryDialect final : public SqlDialect {
public:
    std::string tostring_text(std::string_view text) const override;
    std::string iif(std::string_view condition, std::string_view true_value,
                    std::string_view false_value) const override;
    std::string if_null(std::string_view value, std::string_view null_value) const override;
    std::string ilike(std::string_view column, std::string_view pattern) const override;
    //! Single quotes; a backslash and a quote inside are preceded by a backslash.
    std::string quote_literal(std::string_view text) const override;
};

class BigQuery : public DbConnector {
public:
    //! Keys of `credentials`: key_path (required), the service-account key file; api_root (optional, default
    //! https://bigquery.googleapis.com), where the API is reached; verify (optional TLS check: true, false or
    //! a CA bundle file; default true). The key file is read here; on first use the key logs in (or reuses
    //! the process's token for it).
    explicit BigQuery(const Value& credentials, bool write_log = false);

    std::string name() const override { return "BigQuery"; }
    const SqlDialect& dialect() const override { return dialect_; }

    //! "<project> <dataset>" for every dataset of the project, page after page, in BigQuery's order.
    std::vector<std::string> get_database_list() override;
    //! Runs `sql_text` as GoogleSQL; `database`, `user_name` and `query_id` are not used.
    void sql_request_into(ResultSink& sink, const std::string& sql_text, const std::string& database,
                          const std::string& user_name = "",
                          const std::optional<std::string>& query_id = std::nullopt) override;

    //! The dataset reference of a catalog name: its blanks turned into dots, checked against
    //! ^[A-Za-z0-9_\-.:]+$. Throws std::invalid_argument "Invalid dataset identifier: " + the quoted dotted
    //! form otherwise.
    static std::string safe_dataset(const std::string& database);

    //! The OAuth scope the key logs in for.
    static constexpr std::string_view scope = "https://www.googleapis.com/auth/bigquery";

    const ServiceAccountKey& key() const { return key_; }
    const HttpOptions& http_options() const { return client_.options(); }

    //! How long and how often the connector waits for BigQuery. The defaults suit the service; tests
    //! shorten them.
    struct Timing {
        //! Every API call is repeated under this policy when BigQuery reports a passing failure; a query is
        //! safe to send again because it carries a request id of its own, by which BigQuery runs it once.
        RetryPolicy retry;
        //! The query job's timeout (jobTimeoutMs): BigQuery stops a job that runs longer, and the connector
        //! waits for a job no longer than this.
        std::chrono::milliseconds job_timeout{std::chrono::minutes(30)};
        //! Between two polls of a running job: the first pause, each later one half as long again, up to
        //! `max_poll`.
        std::chrono::milliseconds first_poll{200};
        std::chrono::milliseconds max_poll{std::chrono::seconds(5)};
    };
    void set_timing(const Timing& timing) { timing_ = timing; }
    const Timing& timing() const { return timing_; }

private:
    void open_connection() override;
    std::string olap_definition_table(const std::string& database) const override;
    std::optional<std::string> read_cube_script(const std::string& table,
                                                const std::string& table_name) override;
    void fetch(const std::string& sql, ResultSink& sink) override { query(sql, sink, Value()); }
    bool partial_cube_list() const override { return false; }

    //! Runs `sql` with the named query parameters `parameters` (none: a JSON null) into `sink`.
    void query(const std::string& sql, ResultSink& sink, const Value& parameters);
    //! One API call; a reply of 400 or more throws BigQueryError with BigQuery's message. A token that is
    //! refused (401) is replaced by a fresh one once. A passing failure (HTTP 429, 500, 502, 503, 504, the
    //! reasons rateLimitExceeded, backendError, internalError and badGateway, a broken connection) is
    //! retried under the timing's policy: every call the connector makes may run twice without harm.
    Value call(std::string_view method, const std::string& path, const std::string& body = {});

    static inline const BigQueryDialect dialect_;
    ServiceAccountKey key_;
    bool write_log_;
    std::string api_root_;
    std::string token_;
    Timing timing_;
    HttpClient client_;
};

} // namespace qv
