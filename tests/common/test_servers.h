#pragma once
// Attaching tests to the servers that scripts/test-servers.sh started (`make test` starts them; by hand:
// `source scripts/test-servers.sh && test_servers_start`). Every accessor stops the binary loudly when the
// server's variables are missing: a test never passes by skipping.
//
// Several test binaries use one server at the same time: give each its own schema or database, named with
// unique_name(), and drop it at the end (PgScratchSchema does both for PostgreSQL).
#include "common/test_support.h"
#include "common/value.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::testing {

struct TestServer {
    std::string host, port, user, password, db;
};

//! The PostgreSQL test server (QV_TEST_PG_*). Its user owns `db` and may create databases and roles.
const TestServer& pg_server();
//! The MariaDB test server (QV_TEST_MY_*), standing in for StarRocks. Its user has every privilege.
const TestServer& my_server();

//! CREDENTIAL_DB for the Greenplum connector on the test PostgreSQL: host, port, dbname (the test
//! database unless `dbname` is given), user, password.
Value pg_credentials(std::string_view dbname = {});
//! CREDENTIAL_DB for the StarRocks connector on the test MariaDB: host, port, user, password,
//! ssl_disabled true, ssl_ca none.
Value my_credentials();

//! CREDENTIAL_DB for the ClickHouse connector on the test ClickHouse's HTTP interface (QV_TEST_CH_*), or on
//! `port` of the same host (a peer in front of it) when given: host, port, user, password, secure false,
//! then the entries of `extra`.
Value ch_credentials(int port = 0, const Value& extra = Value::object());
//! The HTTP port of the test ClickHouse.
int ch_port();

//! Runs `sql` (one or several statements) on the test PostgreSQL as the test user, in `dbname` (default:
//! the test database). Throws std::runtime_error with the server's text on failure.
void pg_exec(const std::string& sql, std::string_view dbname = {});
//! The rows of one query on the test PostgreSQL, each value in the server's text form, NULL as none.
using PgRows = std::vector<std::vector<std::optional<std::string>>>;
PgRows pg_rows(const std::string& sql, std::string_view dbname = {});
//! Runs `sql` (one or several statements) on the test MariaDB as the test user. Throws on failure.
void my_exec(const std::string& sql);

//! `prefix` + "_" + this process's id + "_" + a counter: lower-case, a valid unquoted SQL name.
std::string unique_name(std::string_view prefix);

//! A schema of the test database made for one test binary or case and dropped (CASCADE) with the object.
class PgScratchSchema {
public:
    explicit PgScratchSchema(std::string_view prefix = "qv");
    ~PgScratchSchema();
    PgScratchSchema(const PgScratchSchema&) = delete;
    PgScratchSchema& operator=(const PgScratchSchema&) = delete;
    const std::string& name() const { return name_; }

private:
    std::string name_;
};

} // namespace qv::testing
