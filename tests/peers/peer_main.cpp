// The test peers as stand-alone programs, for checking them with the engines' official clients by hand
// (tests/peers/official-clients/check.sh). Each writes its port into the port file once it listens, then
// runs until it is stopped by a signal.
//
//   qv_peer trino --port-file F --catalog NAME=LIBPQ_CONNINFO ... [--user U --password P --cert-dir DIR]
//                 [--page-rows N]
//   qv_peer clickhouse --port-file F --upstream HOST:PORT [--cert-dir DIR]
//   qv_peer bigquery --port-file F --project NAME=LIBPQ_CONNINFO ... --client-email E --public-key PEM_FILE
//                    --cert-dir DIR [--page-rows N --delay N]
//   qv_peer snowflake --port-file F --database NAME=LIBPQ_CONNINFO ... --warehouse W --account A --user U
//                     --password P --cert-dir DIR [--inline-rows N --chunk-rows N --delay N]
// --delay N: the first N queries (statements) answer "still running" once before their result.
#include "peers/bigquery_peer.h"
#include "peers/clickhouse_peer.h"
#include "peers/snowflake_peer.h"
#include "peers/trino_peer.h"

#include <unistd.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

int main(int argc, char** argv) {
    using namespace qv::peers;
    if (argc < 2) {
        std::cerr << "usage: qv_peer trino|clickhouse|bigquery|snowflake [options]\n";
        return 2;
    }
    const std::string kind = argv[1];
    TrinoPeerOptions trino;
    BigQueryPeerOptions bigquery;
    SnowflakePeerOptions snowflake;
    std::string upstream, port_file;
    int delay = 0;
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string key = argv[i], value = argv[i + 1];
        const size_t eq = value.find('=');
        if (key == "--catalog") {
            trino.catalogs[value.substr(0, eq)] = value.substr(eq + 1);
        } else if (key == "--project") {
            bigquery.projects[value.substr(0, eq)] = value.substr(eq + 1);
        } else if (key == "--database") {
            snowflake.databases[value.substr(0, eq)] = value.substr(eq + 1);
        } else if (key == "--user") {
            trino.user = snowflake.user = value;
        } else if (key == "--password") {
            trino.password = snowflake.password = value;
        } else if (key == "--page-rows") {
            trino.page_rows = bigquery.page_rows = std::stoul(value);
        } else if (key == "--cert-dir") {
            trino.cert = make_test_cert(value);
            bigquery.cert = snowflake.cert = *trino.cert;
        } else if (key == "--port-file") {
            port_file = value;
        } else if (key == "--upstream") {
            upstream = value;
        } else if (key == "--client-email") {
            bigquery.client_email = value;
        } else if (key == "--public-key") {
            std::ostringstream pem;
            pem << std::ifstream(value).rdbuf();
            bigquery.public_key_pem = pem.str();
        } else if (key == "--warehouse") {
            snowflake.warehouses.insert(value);
        } else if (key == "--account") {
            snowflake.account = value;
        } else if (key == "--inline-rows") {
            snowflake.inline_rows = std::stoul(value);
        } else if (key == "--delay") {
            delay = std::stoi(value);
        } else if (key == "--chunk-rows") {
            snowflake.chunk_rows = std::stoul(value);
        } else {
            std::cerr << "unknown option " << key << "\n";
            return 2;
        }
    }
    std::unique_ptr<TrinoPeer> t;
    std::unique_ptr<ClickHousePeer> c;
    std::unique_ptr<BigQueryPeer> b;
    std::unique_ptr<SnowflakePeer> s;
    int port = 0;
    if (kind == "trino") {
        t = std::make_unique<TrinoPeer>(trino);
        port = t->port();
    } else if (kind == "clickhouse") {
        const size_t colon = upstream.rfind(':');
        c = std::make_unique<ClickHousePeer>(upstream.substr(0, colon), std::stoi(upstream.substr(colon + 1)),
                                             trino.cert);
        port = c->port();
    } else if (kind == "bigquery") {
        b = std::make_unique<BigQueryPeer>(bigquery);
        b->delay_next_queries(delay);
        port = b->port();
    } else if (kind == "snowflake") {
        s = std::make_unique<SnowflakePeer>(snowflake);
        s->delay_next_statements(delay);
        port = s->port();
    } else {
        std::cerr << "unknown peer " << kind << "\n";
        return 2;
    }
    std::ofstream(port_file) << port << "\n";
    for (;;) pause();
}
