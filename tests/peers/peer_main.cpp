// The test peers as stand-alone programs, for checking them with the engines' official clients by hand
// (tests/peers/official-clients/check.sh). Each writes its port into the port file once it listens, then
// runs until it is stopped by a signal.
//
//   qv_peer trino --port-file F --catalog NAME=LIBPQ_CONNINFO ... [--user U --password P --cert-dir DIR]
//                 [--page-rows N]
//   qv_peer clickhouse --port-file F --upstream HOST:PORT [--cert-dir DIR]
#include "peers/clickhouse_peer.h"
#include "peers/trino_peer.h"

#include <unistd.h>

#include <fstream>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
    using namespace qv::peers;
    if (argc < 2) {
        std::cerr << "usage: qv_peer trino|clickhouse [options]\n";
        return 2;
    }
    const std::string kind = argv[1];
    TrinoPeerOptions trino;
    std::string upstream, port_file;
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string key = argv[i], value = argv[i + 1];
        if (key == "--catalog") {
            const size_t eq = value.find('=');
            trino.catalogs[value.substr(0, eq)] = value.substr(eq + 1);
        } else if (key == "--user") {
            trino.user = value;
        } else if (key == "--password") {
            trino.password = value;
        } else if (key == "--page-rows") {
            trino.page_rows = std::stoul(value);
        } else if (key == "--cert-dir") {
            trino.cert = make_test_cert(value);
        } else if (key == "--port-file") {
            port_file = value;
        } else if (key == "--upstream") {
            upstream = value;
        } else {
            std::cerr << "unknown option " << key << "\n";
            return 2;
        }
    }
    std::unique_ptr<TrinoPeer> t;
    std::unique_ptr<ClickHousePeer> c;
    if (kind == "trino") {
        t = std::make_unique<TrinoPeer>(trino);
        std::ofstream(port_file) << t->port() << "\n";
    } else if (kind == "clickhouse") {
        const size_t colon = upstream.rfind(':');
        c = std::make_unique<ClickHousePeer>(upstream.substr(0, colon), std::stoi(upstream.substr(colon + 1)),
                                             trino.cert);
        std::ofstream(port_file) << c->port() << "\n";
    } else {
        std::cerr << "unknown peer " << kind << "\n";
        return 2;
    }
    for (;;) pause();
}
