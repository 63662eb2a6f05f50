#include "connectors/connector.h"

namespace qv {

std::unique_ptr<DbConnector> make_connector(const std::string& server_db, const Value& credentials, bool write_log) {
    return nullptr;
}

} // namespace qv
