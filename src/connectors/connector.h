#pragma once
// The interface every database engine offers: the engine's SQL dialect, catalog and cube listings, cube
// scripts into cube definitions and field lists, and SQL into a result sink or table.
//
// One connector serves one XMLA request on one thread. It reads its settings (CREDENTIAL_DB) when it is
// made, but opens its engine connection only when an operation first needs the engine; a request answered
// from the session record or from a fixed reply never connects. At most one connection is opened per
// connector, and it closes with the connector. A failure to connect is thrown as ConnectionError, then and
// on every later use, without a second attempt.
#include "common/result_table.h"
#include "common/value.h"
#include "definitions/db_methods.h"
#include "sql/dialect.h"

#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

//! The engine cannot be reached or refused the connection. The request is answered with
//! "Error connecting to <engine>: " and this text, exactly as when the settings themselves are unusable, so
//! code that catches engine failures (a listing's log, the SQL failure reply) lets this one pass.
struct ConnectionError : std::runtime_error {
    using runtime_error::runtime_error;
};

//! A result column name as the front end reads it from an engine that reports unquoted names in lower case:
//! upper case, except "CCHILDREN" -> "cChildren" and "CELL_STR" -> "cell_str", the two columns the front end
//! reads in mixed or lower case.
std::string fixcase(std::string_view column_name);

//! Passes a result on with its column names as `fixcase` gives them, for the engines whose clients report
//! unquoted names in a case of their own (Trino: lower, Snowflake: upper).
class FixcaseSink : public ResultSink {
public:
    explicit FixcaseSink(ResultSink& inner)
        : inner_(inner) {}
    void begin(std::vector<ResultColumn> columns) override {
        for (ResultColumn& c : columns) c.name = fixcase(c.name);
        inner_.begin(std::move(columns));
    }
    bool append_row(std::span<const Cell> row) override { return inner_.append_row(row); }

private:
    ResultSink& inner_;
};

class DbConnector {
public:
    virtual ~DbConnector() = default;

    //! The engine name as SERVER_DB spells it ("Greenplum", ...).
    virtual std::string name() const = 0;
    //! The engine's SQL dialect; it never touches the engine.
    virtual const SqlDialect& dialect() const = 0;

    // --- catalogs ---------------------------------------------------------------------------------------
    virtual std::vector<std::string> get_database_list() = 0;
    //! The cube names of `database`: the id column of its olap_definition table, in the engine's order. A
    //! refused catalog name throws; a failing query is logged and gives the names read so far.
    virtual std::vector<std::string> get_tables_list(const std::string& database);
    //! The cube definition of the cube script stored under `table_name`, as this user sees it. Engines
    //! share this one; the fakes of the tests and the recorder's proxy stand in for it.
    virtual Value get_cube_definition(const std::string& database, const std::string& table_name,
                                      const std::string& user_name, const Value& user_groups);
    //! The field list of the cube: the cube script is read and parsed anew.
    virtual Value get_field_list(const std::string& database, const std::string& table_name,
                                 const std::string& user_name, const Value& user_groups);
    //! The cube script stored under `table_name` in the catalog `database`. Throws std::invalid_argument for
    //! a refused catalog name and std::out_of_range when no row carries that id.
    virtual std::string cube_script(const std::string& database, const std::string& table_name);

    // --- SQL ----------------------------------------------------------------------------------------------
    //! Runs one statement and hands its result to `sink` as the engine delivers the rows: the columns, in
    //! select order, then the rows in the engine's order, each cell as the engine's client delivers it
    //! (see TableColumn::value); SQL NULL as none. A statement without a result set declares no columns.
    //! When the sink wants no more rows, the connector ends the statement where the engine lets it (PostgreSQL
    //! cancels it, Trino drops it) and drops whatever still arrives, a later failure included.
    virtual void sql_request_into(ResultSink& sink, const std::string& sql_text, const std::string& database,
                                  const std::string& user_name = "",
                                  const std::optional<std::string>& query_id = std::nullopt) = 0;
    //! The whole result of one statement as a table; the empty table for a statement without a result set.
    ResultTable sql_request(const std::string& sql_text, const std::string& database,
                            const std::string& user_name = "",
                            const std::optional<std::string>& query_id = std::nullopt);

    //! Whether this engine can cancel a running query (ClickHouse alone).
    virtual bool supports_cancel() const { return false; }
    //! Cancels the query running under `query_id`; only called when supports_cancel().
    virtual bool cancel_request(const std::optional<std::string>& query_id) { return false; }

    DB_METHODS dbm;

protected:
    //! Opens the engine connection unless it is open: once per connector. The first failure is kept and
    //! thrown again, as ConnectionError, by this and every later call.
    void connect();
    //! Connects to the engine (and checks the login). Called by connect() at most once; the connector's own
    //! statement helpers may be used inside.
    virtual void open_connection() = 0;

    //! The table that holds the cube scripts of `database`: the catalog name, checked by safe_identifier,
    //! followed by ".olap_definition". Throws std::invalid_argument for a refused name.
    virtual std::string olap_definition_table(const std::string& database) const;
    //! The cube script stored under `table_name` in `table` (as olap_definition_table gives it), from the
    //! first row the engine returns; none when no row carries that id. The id travels as a bound parameter,
    //! never as part of the statement's text.
    virtual std::optional<std::string> read_cube_script(const std::string& table,
                                                        const std::string& table_name) = 0;
    //! Runs a statement of the connector's own (a listing) into `sink`, without the SQL log line.
    virtual void fetch(const std::string& sql, ResultSink& sink) = 0;

    //! The first cell of `table` as a text (the empty text for NULL or a value that is no text); none when
    //! the table has no row.
    static std::optional<std::string> first_text(const ResultTable& table);
    //! The first column of every row of `sql`, as texts; rows whose first cell is NULL are left out.
    std::vector<std::string> first_column(const std::string& sql);
    //! The same, but a failing query is logged at ERROR level (its text alone) and the names read so far are
    //! returned (none where partial_cube_list() is false). A ConnectionError is never swallowed: the request
    //! still gets its connection error reply.
    std::vector<std::string> first_column_logged(const std::string& sql);
    //! Whether a cube listing that fails midway gives the names read so far (most engines) or none
    //! (engines whose client hands over the rows only once all have arrived).
    virtual bool partial_cube_list() const { return true; }

private:
    enum class Connection { Closed, Opening, Open, Failed };
    Connection connection_ = Connection::Closed;
    std::string connect_failure_;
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

//! The connector class named `server_db`, made from `credentials` (read, not yet connected); nullptr when
//! no class bears that name (compared as given, case included). Unusable settings throw.
std::unique_ptr<DbConnector> make_connector(const std::string& server_db, const Value& credentials,
                                            bool write_log);

} // namespace qv
