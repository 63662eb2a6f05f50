#pragma once
// Greenplum over the PostgreSQL protocol (libpq). A catalog is a schema of the one database the settings
// name; each schema that offers cubes holds its own table olap_definition.
#include "common/c_handles.h"
#include "connectors/connector.h"

#include <libpq-fe.h>

namespace qv {

using PgConn = CHandle<PGconn, PQfinish>;
using PgResult = CHandle<PGresult, PQclear>;

class Greenplum final : public DbConnector {
public:
    //! Connects with the CREDENTIAL_DB keys host, port, dbname (optional), sslmode (default "prefer"), user,
    //! password and target_session_attrs (default "any"); other keys are ignored. The connection runs in
    //! autocommit, so one failing statement does not poison the next. Throws on a missing key or a refused
    //! connection, with the client's text (never the password).
    explicit Greenplum(const Value& credentials, bool write_log = false);

    std::string name() const override { return "Greenplum"; }

    std::string tostring_text(std::string_view text) const override;
    std::string iif(std::string_view condition, std::string_view true_value,
                    std::string_view false_value) const override;
    std::string if_null(std::string_view value, std::string_view null_value) const override;
    std::string ilike(std::string_view column, std::string_view pattern) const override;
    //! Single quotes doubled; backslashes doubled too when the server does not keep standard-conforming
    //! strings. Throws on text that is not valid in the client encoding.
    std::string quote_literal(std::string_view text) const override;

    //! The schemas of the connected database, in the server's order.
    std::vector<std::string> get_database_list() override;
    std::vector<std::string> get_tables_list(const std::string& database) override;
    Value get_cube_definition(const std::string& database, const std::string& table_name,
                              const std::string& user_name, const Value& user_groups) override;
    //! Column names come back upper-cased, with "cChildren" and "cell_str" restored (see `fixcase`).
    ResultTable sql_request(const std::string& sql_text, const std::string& database,
                            const std::string& user_name = "",
                            const std::optional<std::string>& query_id = std::nullopt) override;

    //! A result column name as this connector reports it: upper case, except "CCHILDREN" -> "cChildren"
    //! and "CELL_STR" -> "cell_str", the two columns the front end reads in mixed or lower case.
    static std::string fixcase(std::string_view column_name);

private:
    //! Runs `sql` (with the bound text parameters `params`) and throws the server's error text on failure.
    PgResult exec(const std::string& sql, const std::vector<std::string>& params = {}) const;

    Value credentials_;
    bool write_log_;
    PgConn client_;
};

} // namespace qv
