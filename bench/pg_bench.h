#pragma once
// The test PostgreSQL as the benchmarks reach it (QV_TEST_PG_*, set by scripts/test-servers.sh): settings for
// the Greenplum connector, a libpq connection of their own, statements that must succeed, and the resident
// set of the process. A missing variable or a failing statement ends the benchmark with its message.
#include "common/value.h"
#include "connectors/connector_greenplum.h"

#include <fmt/format.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace qv::bench {

inline std::string env(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) {
        std::fprintf(stderr, "%s is not set: start the test servers first (scripts/test-servers.sh)\n", name);
        std::exit(1);
    }
    return v;
}

inline Value pg_credentials() {
    return {{"host", env("QV_TEST_PG_HOST")}, {"port", env("QV_TEST_PG_PORT")}, {"dbname", env("QV_TEST_PG_DB")},
            {"user", env("QV_TEST_PG_USER")}, {"password", env("QV_TEST_PG_PASSWORD")}, {"sslmode", "disable"}};
}

inline PgConn connect_libpq() {
    PgConn conn(PQconnectdb(fmt::format("host={} port={} dbname={} user={} password={} sslmode=disable",
                                        env("QV_TEST_PG_HOST"), env("QV_TEST_PG_PORT"), env("QV_TEST_PG_DB"),
                                        env("QV_TEST_PG_USER"), env("QV_TEST_PG_PASSWORD"))
                                .c_str()));
    if (PQstatus(conn.get()) != CONNECTION_OK) {
        std::fprintf(stderr, "%s\n", PQerrorMessage(conn.get()));
        std::exit(1);
    }
    return conn;
}

inline void exec(PGconn* conn, const std::string& sql) {
    const PgResult res(PQexec(conn, sql.c_str()));
    if (PQresultStatus(res.get()) != PGRES_COMMAND_OK && PQresultStatus(res.get()) != PGRES_TUPLES_OK) {
        std::fprintf(stderr, "%s\n", PQresultErrorMessage(res.get()));
        std::exit(1);
    }
}

inline long resident_kb() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

} // namespace qv::bench
