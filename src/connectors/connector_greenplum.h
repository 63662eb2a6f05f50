#pragma once
// Greenplum over the PostgreSQL protocol (libpq). A catalog is a schema of the one database the settings
// name; each schema that offers cubes holds its own table olap_definition.
#include "common/c_handles.h"
#include "connectors/connector.h"

#include <libpq-fe.h>

namespace qv {

using PgConn = CHandle<PGconn, PQfinish>;
using PgResult = CHandle<PGresult, PQclear>;

//! PostgreSQL's dialect. Literals are standard-conforming strings (a backslash is an ordinary character);
//! the connector sees to it that its session reads them so.
class GreenplumDialect final : public SqlDialect {
public:
    std::string tostring_text(std::string_view text) const override;
    std::string iif(std::string_view condition, std::string_view true_value,
                    std::string_view false_value) const override;
    std::string if_null(std::string_view value, std::string_view null_value) const override;
    std::string ilike(std::string_view column, std::string_view pattern) const override;
    //! Single quotes doubled. Throws std::invalid_argument for a NUL or for text that is not UTF-8.
    std::string quote_literal(std::string_view text) const override;
};

class Greenplum final : public DbConnector {
public:
    //! Reads the CREDENTIAL_DB keys host, port, dbname (optional), sslmode (default "prefer"), user,
    //! password and target_session_attrs (default "any"); other keys are ignored. Throws on a missing key.
    //! The connection opens on first use, in autocommit (one failing statement does not poison the next),
    //! with ISO dates and standard-conforming strings; a refused one fails with the client's text (never the
    //! password).
    explicit Greenplum(const Value& credentials, bool write_log = false);

    std::string name() const override { return "Greenplum"; }
    const SqlDialect& dialect() const override { return dialect_; }

    //! The schemas of the connected database, in the server's order.
    std::vector<std::string> get_database_list() override;
    //! Column names come back upper-cased, with "cChildren" and "cell_str" restored (see `fixcase`). A text
    //! of several statements answers with its last result.
    void sql_request_into(ResultSink& sink, const std::string& sql_text, const std::string& database,
                          const std::string& user_name = "",
                          const std::optional<std::string>& query_id = std::nullopt) override;

private:
    void open_connection() override;
    std::optional<std::string> read_cube_script(const std::string& table,
                                                const std::string& table_name) override;
    void fetch(const std::string& sql, ResultSink& sink) override;

    //! Runs `sql` (with the bound text parameters `params`) and throws the server's error text on failure.
    PgResult exec(const std::string& sql, const std::vector<std::string>& params = {});
    //! Runs `sql` in single-row mode, handing each row to `sink` as it arrives.
    void stream(const std::string& sql, ResultSink& sink);

    static inline const GreenplumDialect dialect_;
    Value credentials_;
    bool write_log_;
    std::vector<std::pair<std::string, std::string>> params_;  //!< connection keywords and values
    std::string password_;
    PgConn client_;
};

} // namespace qv
