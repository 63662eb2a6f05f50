// One Execute of a 10,000-cell pivot on PostgreSQL through the Greenplum connector: the server's whole
// answer (its engine connection, translation, assembly, the query, the result table, the reply and its place
// in the session record) against the engine's own time for the same SQL (libpq, every value read), in the
// same run, taken alternately. The overhead is the server's time beyond the engine's, as a share of the
// engine's (target: at most 5%); it is given against the query on an open connection and against a client
// that connects for each query, as the server does, and as processor time: the server's beyond that client's
// (which also connects and reads every value), against the engine's time. The request also runs once in a
// fresh process, whose resident set growth is its peak memory. Those figures leave out HTTP, the login and
// the worker threads, so last comes the request as a user feels it: the server in its own process over HTTP
// (served_request.h), its wall time against the engine's in the same loop, and the processor time and peak
// memory of the whole server process.
//
// Needs the test PostgreSQL: `source scripts/test-servers.sh && test_servers_start` (or scripts/run-bench.sh),
// then `taskset -c 2 build-bench/bench/execute_bench`; `execute_bench --repeat N` runs the request alone N
// times (for a profiler).
#include "pg_bench.h"
#include "served_request.h"

#include "cache/cache.h"
#include "common/c_handles.h"
#include "connectors/connector_greenplum.h"
#include "xmla/request_xml.h"
#include "xmla/ssas2008.h"

#include <fmt/format.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using qv::Value;
using qv::bench::connect_libpq;
using qv::bench::exec;
using qv::bench::resident_kb;
using Clock = std::chrono::steady_clock;

constexpr int kRegions = 100, kProducts = 100, kFactsPerPair = 20, kRuns = 15;
std::string g_schema = fmt::format("qv_exec_bench_{}", getpid());

std::string cube_script() {
    return fmt::format(R"(--olap_source Facts
SELECT
--olap_measures
  sum(f.amount) AS facts_amount --translation=`Amount` --format=`#,##0.00`
, sum(f.units) AS facts_units --translation=`Units` --format=`#,##0`
FROM {0}.facts f
LEFT JOIN {0}.regions r ON r.region_id = f.region_id
LEFT JOIN {0}.products p ON p.product_id = f.product_id

--olap_source Regions
SELECT
--olap_dimensions
  r.region AS regions_region --translation=`Region`
FROM {0}.regions r

--olap_source Products
SELECT
--olap_dimensions
  p.product AS products_product --translation=`Product`
FROM {0}.products p
)",
                       g_schema);
}

void create_catalog(PGconn* conn) {
    exec(conn, "CREATE SCHEMA " + g_schema);
    exec(conn, fmt::format("CREATE TABLE {0}.regions AS SELECT g AS region_id, 'Region ' || g AS region "
                           "FROM generate_series(1, {1}) g",
                           g_schema, kRegions));
    exec(conn, fmt::format("CREATE TABLE {0}.products AS SELECT g AS product_id, 'Product ' || g AS product "
                           "FROM generate_series(1, {1}) g",
                           g_schema, kProducts));
    exec(conn, fmt::format("CREATE TABLE {0}.facts AS SELECT 1 + g % {1} AS region_id, 1 + (g / {1}) % {2} AS "
                           "product_id, (g % 997) / 10.0 AS amount, g % 7 AS units FROM generate_series(0, {3}) g",
                           g_schema, kRegions, kProducts, kRegions * kProducts * kFactsPerPair - 1));
    exec(conn, fmt::format("CREATE TABLE {0}.olap_definition (id text PRIMARY KEY, definition text NOT NULL)",
                           g_schema));
    const std::string script = cube_script();
    const char* values[] = {script.c_str()};
    const qv::PgResult res(PQexecParams(
        conn, fmt::format("INSERT INTO {}.olap_definition VALUES ('Bench', $1)", g_schema).c_str(), 1, nullptr,
        values, nullptr, nullptr, 0));
    if (PQresultStatus(res.get()) != PGRES_COMMAND_OK) {
        std::fprintf(stderr, "%s\n", PQresultErrorMessage(res.get()));
        std::exit(1);
    }
    exec(conn, "ANALYZE " + g_schema + ".facts");
}

//! Regions on rows, products on columns, Amount in the slicer: 101 x 101 cells, totals included.
const std::string kStatement =
    "SELECT NON EMPTY Hierarchize({DrilldownLevel({[dimension].[Product].[All]},,,INCLUDE_CALC_MEMBERS)}) "
    "DIMENSION PROPERTIES PARENT_UNIQUE_NAME,HIERARCHY_UNIQUE_NAME ON COLUMNS , NON EMPTY "
    "Hierarchize({DrilldownLevel({[dimension].[Region].[All]},,,INCLUDE_CALC_MEMBERS)}) DIMENSION PROPERTIES "
    "PARENT_UNIQUE_NAME,HIERARCHY_UNIQUE_NAME ON ROWS  FROM [Bench] WHERE ([Measures].[Amount]) CELL PROPERTIES "
    "VALUE, FORMAT_STRING, LANGUAGE, BACK_COLOR, FORE_COLOR, FONT_FLAGS";

std::string request_text() {
    static const std::string text = qv::pretty_print_request(
        "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Header/><soap:Body>"
        "<Execute xmlns=\"urn:schemas-microsoft-com:xml-analysis\"><Command><Statement>" +
        kStatement + "</Statement></Command><Properties><PropertyList><Catalog>" + g_schema +
        "</Catalog></PropertyList></Properties></Execute></soap:Body></soap:Envelope>");
    return text;
}

Value settings() {
    return {{"WRITE_LOG", false}, {"MAX_ROWS", 1000000}, {"CONVERT_FIELDS_TO_STRING", true}};
}

qv::SSAS2008 engine(qv::SqliteCacheBase& store) {
    return qv::SSAS2008(std::make_unique<qv::Greenplum>(qv::bench::pg_credentials()), qv::CacheApp("bench", store), "bench",
                        Value::array(), settings(), &store);
}

//! Drops the reply from the record, which keeps the cube (as after Excel's Discover requests).
void forget_reply(qv::SqliteCacheBase& store) {
    qv::CacheApp("bench", store).set_cache(qv::SSAS2008::reply_cache_key(g_schema, kStatement), Value());
}

//! One request as the server answers it.
std::string answer(qv::SqliteCacheBase& store) { return *engine(store).get_response(request_text()); }

//! The engine alone: the same SQL through libpq, every value read.
std::size_t engine_only(PGconn* conn, const std::string& sql) {
    const qv::PgResult res(PQexec(conn, sql.c_str()));
    if (PQresultStatus(res.get()) != PGRES_TUPLES_OK) {
        std::fprintf(stderr, "%s\n", PQresultErrorMessage(res.get()));
        std::exit(1);
    }
    std::size_t bytes = 0;
    for (int r = 0; r < PQntuples(res.get()); ++r)
        for (int c = 0; c < PQnfields(res.get()); ++c)
            bytes += PQgetlength(res.get(), r, c);
    return bytes;
}

//! The request once in a fresh process of this program: how far its resident set grew, in MB.
double peak_mb(const std::filesystem::path& store_path) {
    return qv::bench::child_peak_mb({"--peak", g_schema, store_path.string()});
}

//! The processor time this thread has used, in ms (the server answers on the calling thread).
double cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    qv::bench::serve_if_asked(argc, argv, 1000000);
    if (argc == 4 && std::string_view(argv[1]) == "--peak") {
        g_schema = argv[2];
        qv::SqliteCacheBase store(argv[3]);
        engine(store).load_cube_definition(g_schema, "Bench"); // as the Discover requests leave the record
        forget_reply(store);
        const long start = resident_kb();
        const std::string reply = answer(store);
        std::printf("%ld\n", start);
        return reply.empty() ? 1 : 0;
    }
    const qv::PgConn conn = connect_libpq();
    create_catalog(conn.get());
    if (argc == 3 && std::string_view(argv[1]) == "--repeat") {
        // The request alone, many times over (for a profiler).
        const auto dir0 = std::filesystem::temp_directory_path() / g_schema;
        std::filesystem::create_directories(dir0);
        {
            qv::SqliteCacheBase store(dir0 / "cache.db");
            engine(store).load_cube_definition(g_schema, "Bench");
            for (int i = 0, n = std::atoi(argv[2]); i < n; ++i) {
                forget_reply(store);
                volatile size_t size = answer(store).size();
                (void)size;
            }
        }
        std::filesystem::remove_all(dir0);
        exec(conn.get(), "DROP SCHEMA " + g_schema + " CASCADE");
        return 0;
    }
    const auto dir = std::filesystem::temp_directory_path() / g_schema;
    std::filesystem::create_directories(dir);
    int status = 0;
    {
        qv::SqliteCacheBase store(dir / "cache.db");
        auto e = engine(store);
        e.load_cube_definition(g_schema, "Bench");
        const std::string sql = e._mdx2sql(kStatement, g_schema).text;
        forget_reply(store);
        const std::string first = answer(store);
        const size_t cells = [&] {
            size_t n = 0;
            for (size_t at = first.find("<Cell "); at != std::string::npos; at = first.find("<Cell ", at + 1))
                ++n;
            return n;
        }();
        if (cells < 10000) {
            std::fprintf(stderr, "expected a pivot of 10,000 cells or more, got %zu:\n%.2000s\n", cells,
                         first.c_str());
            status = 1;
        } else {
            std::vector<double> server, engine_time, connecting_time, server_cpu, client_cpu;
            auto ms = [](Clock::time_point a, Clock::time_point b) {
                return std::chrono::duration<double, std::milli>(b - a).count();
            };
            for (int i = 0; i < kRuns; ++i) {
                forget_reply(store);
                const double c0 = cpu_ms();
                const auto t0 = Clock::now();
                volatile size_t size = answer(store).size();
                const auto t1 = Clock::now();
                const double c1 = cpu_ms();
                volatile size_t bytes = engine_only(conn.get(), sql);
                const auto t2 = Clock::now();
                const double c2 = cpu_ms();
                bytes = engine_only(connect_libpq().get(), sql);
                const auto t3 = Clock::now();
                const double c3 = cpu_ms();
                (void)size;
                (void)bytes;
                server.push_back(ms(t0, t1));
                engine_time.push_back(ms(t1, t2));
                connecting_time.push_back(ms(t2, t3));
                server_cpu.push_back(c1 - c0);
                client_cpu.push_back(c3 - c2);
            }
            const double s = median(server), g = median(engine_time), c = median(connecting_time);
            const double sc = median(server_cpu), cc = median(client_cpu);
            std::printf("pivot of %zu cells (reply %.1f KB), medians of %d runs: server %.2f ms, engine %.2f ms on an"
                        " open connection, %.2f ms connecting first\n",
                        cells, first.size() / 1024.0, kRuns, s, g, c);
            std::printf("server overhead: %.1f%% of the engine's time on an open connection, %.1f%% against a"
                        " client connecting per query (target <= 5%%)\n",
                        100.0 * (s - g) / g, 100.0 * (s - c) / c);
            // The wall-clock figures carry the engine's own noise; the processor time of this thread does not.
            std::printf("processor time of the request: server %.2f ms, client connecting per query %.2f ms; the"
                        " server's own %.2f ms are %.1f%% of the engine's time connecting first\n",
                        sc, cc, sc - cc, 100.0 * (sc - cc) / c);
            std::printf("peak memory of the request in a fresh process: %.1f MB\n", peak_mb(dir / "cache.db"));

            // The whole request: the server in its own process over HTTP, its kept reply dropped before each run.
            const qv::bench::ServedProcess served(dir / "served");
            const std::string body = qv::excel::execute(kStatement, g_schema);
            served.ask(body); // loads the cube into the login record, as Excel's Discover requests do
            std::vector<double> whole, whole_cpu, whole_peak, beside;
            for (int i = 0; i < kRuns; ++i) {
                qv::SqliteCacheBase served_store(served.store_path());
                qv::CacheApp("demo", served_store)
                    .set_cache(qv::SSAS2008::reply_cache_key(g_schema, kStatement), Value());
                const qv::bench::RequestFigure f = served.ask(body);
                const auto t0 = Clock::now();
                volatile size_t bytes = engine_only(connect_libpq().get(), sql);
                (void)bytes;
                beside.push_back(ms(t0, Clock::now()));
                whole.push_back(f.wall_ms);
                whole_cpu.push_back(f.cpu_ms);
                whole_peak.push_back(f.peak_mb);
            }
            const double w = median(whole), b = median(beside);
            std::printf("the whole request over HTTP (server in its own process), medians of %d: %.2f ms against the"
                        " engine's %.2f ms connecting first (%.1f%% over); the server process's processor time"
                        " %.2f ms, its peak memory %.1f MB above its resting size\n",
                        kRuns, w, b, 100.0 * (w - b) / b, median(whole_cpu), median(whole_peak));
        }
    }
    std::filesystem::remove_all(dir);
    exec(conn.get(), "DROP SCHEMA " + g_schema + " CASCADE");
    return status;
}
