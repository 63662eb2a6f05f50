#include "xmla/olap.h"

namespace qv {

// Stand-in until the front end lands: every admitted request gets the same empty reply.
std::optional<std::string> olap_request(const std::string&, const Value&, std::string_view) {
    return std::string(
        "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body>"
        "<ExecuteResponse xmlns=\"urn:schemas-microsoft-com:xml-analysis\"><return>"
        "<root xmlns=\"urn:schemas-microsoft-com:xml-analysis:empty\"/></return></ExecuteResponse>"
        "</soap:Body></soap:Envelope>");
}

} // namespace qv
