#pragma once
// The test PostgreSQL as the benchmarks reach it (QV_TEST_PG_*, set by scripts/test-servers.sh): settings for
// the Greenplum connector, a libpq connection of their own, statements that must succeed, and the resident
// set of the process and of a fresh run of it. A missing variable or a failing statement ends the benchmark with its message.
#include "common/value.h"
#include "connectors/connector_greenplum.h"

#include <fmt/format.h>
#include <libpq-fe.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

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

//! Runs this program again with `args` (argv[1] on) in a fresh process (a forked child would reuse the memory
//! this one has already touched) and returns how far the child's resident set grew past the figure it prints
//! first (its resident_kb() at the start), in MB; -1 when the child fails.
inline double child_peak_mb(const std::vector<std::string>& args) {
    int pipefd[2];
    if (pipe(pipefd) != 0)
        return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pipefd[1], STDOUT_FILENO);
        close(pipefd[0]);
        close(pipefd[1]);
        std::vector<char*> argv{const_cast<char*>("bench")};
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv("/proc/self/exe", argv.data());
        _exit(127);
    }
    close(pipefd[1]);
    char buffer[64] = {};
    const ssize_t n = read(pipefd[0], buffer, sizeof buffer - 1);
    close(pipefd[0]);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    if (n <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return (usage.ru_maxrss - std::atol(buffer)) / 1024.0;
}

} // namespace qv::bench
