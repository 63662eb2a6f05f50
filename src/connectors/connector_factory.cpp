/*
 * Creates the connector for an engine name by looking up a constructor function in a fixed table.
 */
#include "connectors/connector.h"
#include "connectors/connector_bigquery.h"
#include "connectors/connector_clickhouse.h"
#include "connectors/connector_greenplum.h"
#include "connectors/connector_snowflake.h"
#include "connectors/connector_starrocks.h"
#include "connectors/connector_trino.h"

#include <functional>
#include <map>

namespace qv {

namespace {
using Factory = std::function<std::unique_ptr<DbConnector>(const Value&, bool)>;

// Engine must derive from DbConnector and take (credentials, write_log), or this does not compile.
template <class Engine>
Factory factory() {
    return [](const Value& credentials, bool write_log) {
        return std::make_unique<Engine>(credentials, write_log);
    };
}

// One line per engine, keyed by its SERVER_DB name exactly as the settings spell it.
const std::map<std::string, Factory>& engines() {
    // Built once, on the first call, even if several threads arrive together; after that it is
    // only read.
    static const std::map<std::string, Factory> map = {
        {"BigQuery", factory<BigQuery>()},
        {"ClickHouse", factory<ClickHouse>()},
        {"Greenplum", factory<Greenplum>()},
        {"Snowflake", factory<Snowflake>()},
        {"StarRocks", factory<StarRocks>()},
        {"Trino", factory<Trino>()},
    };
    return map;
}
} // namespace

std::unique_ptr<DbConnector> make_connector(const std::string& server_db, const Value& credentials,
                                            bool write_log) {
    const auto it = engines().find(server_db);
    // An unknown name, or one in another letter case such as clickhouse, gives a null pointer that
    // the caller must check. Exceptions from an engine's constructor pass through.
    if (it == engines().end()) return nullptr;
    return it->second(credentials, write_log);
}

} // namespace qv
