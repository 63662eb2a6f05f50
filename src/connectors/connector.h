#pragma once
// The interface every database engine offers: connection from the settings' CREDENTIAL_DB, catalog and cube
// listings, cube scripts into cube definitions and field lists, SQL into a ResultTable, and the engine's SQL
// dialect. One connector serves one XMLA request on one thread; its connection opens in the constructor and
// closes with it.
#include "common/result_table.h"
#include "common/value.h"
#include "definitions/db_methods.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

class DbConnector {
public:
    virtual ~DbConnector() = default;

    //! The engine name as SERVER_DB spells it ("Greenplum", ...).
    virtual std::string name() const = 0;

    // --- SQL dialect: arguments are inserted unquoted, as SQL expressions ---------------------------------
    virtual std::string tostring_text(std::string_view text) const = 0;
    virtual std::string iif(std::string_view condition, std::string_view true_value,
                            std::string_view false_value) const = 0;
    virtual std::string if_null(std::string_view value, std::string_view null_value) const = 0;
    //! Begins with a blank and holds " ILIKE " or "LIKE LOWER(".
    virtual std::string ilike(std::string_view column, std::string_view pattern) const = 0;
    //! `text` as an SQL text literal of this engine, quotes included and every special character escaped.
    //! Every literal built from request data or member keys goes through here.
    virtual std::string quote_literal(std::string_view text) const = 0;

    // --- catalogs ---------------------------------------------------------------------------------------
    virtual std::vector<std::string> get_database_list() = 0;
    virtual std::vector<std::string> get_tables_list(const std::string& database) = 0;
    virtual Value get_cube_definition(const std::string& database, const std::string& table_name,
                                      const std::string& user_name, const Value& user_groups) = 0;
    //! The field list of the cube: the cube script is read and parsed anew.
    virtual Value get_field_list(const std::string& database, const std::string& table_name,
                                 const std::string& user_name, const Value& user_groups) {
        return dbm.get_field_list(get_cube_definition(database, table_name, user_name, user_groups));
    }

    // --- SQL ----------------------------------------------------------------------------------------------
    //! Runs one statement. Cell values: integers and reals as numbers, booleans as bools, decimals as the
    //! engine's exact text (ColumnType::Decimal), dates as "YYYY-MM-DD" text, local date-times as
    //! {"$datetime": ...}, other types as the engine's text form; SQL NULL as none. A statement without a
    //! result set gives the empty table.
    virtual ResultTable sql_request(const std::string& sql_text, const std::string& database,
                                    const std::string& user_name = "",
                                    const std::optional<std::string>& query_id = std::nullopt) = 0;

    //! Whether this engine can cancel a running query (ClickHouse alone).
    virtual bool supports_cancel() const { return false; }
    //! Cancels the query running under `query_id`; only called when supports_cancel().
    virtual bool cancel_request(const std::optional<std::string>& query_id) { return false; }

    DB_METHODS dbm;
};

// --- helpers shared by the engine classes ---------------------------------------------------------------

//! The text of the CREDENTIAL_DB key `key` (a number is given as its decimal text). Throws
//! std::invalid_argument "Missing CREDENTIAL_DB key: 'key'" when the key is absent or none, and another
//! std::invalid_argument when it holds neither a text nor a number.
std::string credential_text(const Value& credentials, std::string_view key);
//! `text` with every occurrence of `secret` masked: error texts of a failed connection reach clients and
//! the log, and must never carry a password. An empty secret changes nothing.
std::string mask_secret(std::string text, std::string_view secret);
//! The DEBUG message "===== SQL =====\n<sql>\n" when `write_log` is set; nothing otherwise.
void log_sql(bool write_log, std::string_view sql_text);

//! The connector class named `server_db`, built (and connected) from `credentials`; nullptr when no class
//! bears that name (compared as given, case included). Construction failures throw.
std::unique_ptr<DbConnector> make_connector(const std::string& server_db, const Value& credentials, bool write_log);

} // namespace qv
