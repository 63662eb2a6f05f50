#pragma once
// Show Details of a table of detail rows (an id, a city, an amount, a price, a day, a time stamp) as a user
// meets it: a DRILLTHROUGH of all six columns answered by the server in its own process over HTTP
// (served_request.h), against psql's COPY and SELECT of the same query in the same run, taken alternately.
#include "pg_bench.h"
#include "served_request.h"

#include "common/c_handles.h"

#include <fmt/format.h>
#include <libpq-fe.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace qv::bench {

//! `schema`.facts with `rows` detail rows.
inline void create_facts(PGconn* conn, const std::string& schema, int rows) {
    exec(conn, "CREATE SCHEMA " + schema);
    exec(conn, fmt::format("CREATE UNLOGGED TABLE {}.facts AS SELECT g::bigint AS id,"
                           " 'city_' || (g % 1000) AS city,"
                           " ((g % 100000) / 100.0)::numeric(12,2) AS amount,"
                           " g * 0.5::float8 AS price, DATE '2020-01-01' + (g % 1000) AS day,"
                           " TIMESTAMP '2020-01-01' + g * interval '1.5 second' AS at"
                           " FROM generate_series(1, {}) g",
                           schema, rows));
    exec(conn, "ANALYZE " + schema + ".facts");
}

//! The cube Detail over `schema`.facts, whose Show Details lists all six columns.
inline void add_detail_cube(PGconn* conn, const std::string& schema) {
    const std::string script = fmt::format(R"(--olap_source Facts
SELECT
--olap_drillthrough details_id, details_city, Amount, Price, details_day, details_at
--olap_measures
  sum(f.amount) AS facts_amount --translation=`Amount`
, sum(f.price) AS facts_price --translation=`Price`
FROM {0}.facts f

--olap_source Details
SELECT
--olap_dimensions
  f.id AS details_id --translation=`Id`
, f.city AS details_city --translation=`City`
, f.day AS details_day --translation=`Day`
, f.at AS details_at --translation=`At`
FROM {0}.facts f
)",
                                           schema);
    exec(conn, fmt::format("CREATE TABLE {}.olap_definition (id text PRIMARY KEY, definition text)", schema));
    const char* values[] = {script.c_str()};
    const PgResult res(PQexecParams(
        conn, fmt::format("INSERT INTO {}.olap_definition VALUES ('Detail', $1)", schema).c_str(), 1, nullptr,
        values, nullptr, nullptr, 0));
    if (PQresultStatus(res.get()) != PGRES_COMMAND_OK) {
        std::fprintf(stderr, "%s\n", PQresultErrorMessage(res.get()));
        std::exit(1);
    }
}

//! psql running `command` with its output thrown away: wall time and the client's peak memory.
struct ClientFigure {
    double wall_ms = 0;
    double peak_mb = 0;
};

inline ClientFigure psql(const std::string& command) {
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::setenv("PGPASSWORD", env("QV_TEST_PG_PASSWORD").c_str(), 1);
        const std::string host = env("QV_TEST_PG_HOST"), port = env("QV_TEST_PG_PORT"), user = env("QV_TEST_PG_USER"),
                          db = env("QV_TEST_PG_DB");
        execlp("psql", "psql", "-X", "-q", "-h", host.c_str(), "-p", port.c_str(), "-U", user.c_str(), "-d",
               db.c_str(), "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "psql failed: %s\n", command.c_str());
        std::exit(1);
    }
    return {std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count(),
            usage.ru_maxrss / 1024.0};
}

inline double median_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

//! Medians of the runs of show_details().
struct ShowDetailsFigures {
    int rows = 0, runs = 0;
    double reply_mb = 0;
    RequestFigure server;
    double copy_ms = 0, select_ms = 0, select_peak_mb = 0;
};

//! Show Details of `rows` rows of `schema`.facts (made by create_facts) through the server, against psql.
//! The server's process is this program run with `--serve` (serve_if_asked, MAX_ROWS above `rows`).
inline ShowDetailsFigures show_details(PGconn* conn, const std::string& schema, int rows, int runs = 3) {
    add_detail_cube(conn, schema);
    // The query the server runs for the statement, as psql gets it.
    const std::string sql = fmt::format("SELECT f.id AS dt_0, f.city AS dt_1, f.amount AS dt_2, f.price AS dt_3, "
                                        "f.day AS dt_4, f.at AS dt_5 FROM {}.facts f LIMIT {}",
                                        schema, rows);
    ServedProcess server(std::filesystem::temp_directory_path() / (schema + "_served"));
    std::vector<double> wall, cpu, peak, copy_ms, select_ms, select_peak;
    ShowDetailsFigures out{.rows = rows, .runs = runs};
    for (int i = 0; i < runs; ++i) {
        // Each run's statement is spelt apart (blanks), so that no run is answered from a kept reply.
        const std::string statement = "DRILLTHROUGH" + std::string(static_cast<std::size_t>(i) + 1, ' ') +
                                      fmt::format("MAXROWS {} SELECT FROM [Detail] WHERE ([Measures].[Amount])", rows);
        std::string reply;
        const RequestFigure f = server.ask(excel::execute(statement, schema), &reply);
        if (reply.find("<row>") == std::string::npos) {
            std::fprintf(stderr, "Show Details gave no rows:\n%.2000s\n", reply.c_str());
            std::exit(1);
        }
        reply = std::string();
        wall.push_back(f.wall_ms);
        cpu.push_back(f.cpu_ms);
        peak.push_back(f.peak_mb);
        out.reply_mb = static_cast<double>(f.reply_bytes) / 1e6;
        copy_ms.push_back(psql("COPY (" + sql + ") TO STDOUT").wall_ms);
        const ClientFigure select = psql(sql);
        select_ms.push_back(select.wall_ms);
        select_peak.push_back(select.peak_mb);
    }
    out.server = {.wall_ms = median_of(wall), .cpu_ms = median_of(cpu), .peak_mb = median_of(peak)};
    out.copy_ms = median_of(copy_ms);
    out.select_ms = median_of(select_ms);
    out.select_peak_mb = median_of(select_peak);
    return out;
}

inline void print_show_details(const ShowDetailsFigures& f) {
    std::printf("Show Details of %d rows x 6 columns through the server over HTTP (reply %.0f MB), medians of %d:\n"
                "  server %.0f ms (its processor time %.0f ms, peak memory %.0f MB); psql COPY %.0f ms,"
                " psql SELECT %.0f ms (peak %.0f MB)\n  server / psql SELECT: %.2f (target <= 2)\n",
                f.rows, f.reply_mb, f.runs, f.server.wall_ms, f.server.cpu_ms, f.server.peak_mb, f.copy_ms,
                f.select_ms, f.select_peak_mb, f.server.wall_ms / f.select_ms);
}

} // namespace qv::bench
