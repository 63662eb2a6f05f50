#pragma once
// Excel as a client: the Discover requests it sends when it connects and opens the PivotTable field list,
// and one keep-alive HTTP connection that sends requests and reads replies the way it holds one. Shared by
// the end-to-end tests and the benchmarks that replay Excel's flow against a server on loopback.
#include "common/crypto.h"
#include "common/xml_escape.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace qv::excel {

inline const std::string kXmla = "urn:schemas-microsoft-com:xml-analysis";

//! A SOAP envelope around `body`, with `header` inside soap:Header.
inline std::string envelope(const std::string& body, const std::string& header = "") {
    return "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Header>" + header +
           "</soap:Header><soap:Body>" + body + "</soap:Body></soap:Envelope>";
}

inline std::string discover(const std::string& type, const std::string& restrictions,
                            const std::string& properties, const std::string& header = "") {
    return envelope("<Discover xmlns=\"" + kXmla + "\"><RequestType>" + type +
                        "</RequestType><Restrictions><RestrictionList>" + restrictions +
                        "</RestrictionList></Restrictions><Properties><PropertyList>" + properties +
                        "</PropertyList></Properties></Discover>",
                    header);
}

//! The Discover requests Excel sends when it connects to `catalog` and opens the field list of `cube`, each
//! with `header` (a session_header(), or none).
inline std::vector<std::string> connect_requests(const std::string& catalog = "demo",
                                                 const std::string& cube = "Sales",
                                                 const std::string& header = "") {
    const std::string locale = "<LocaleIdentifier>1033</LocaleIdentifier>";
    const auto property = [&](const std::string& name) {
        return discover("DISCOVER_PROPERTIES", "<PropertyName>" + name + "</PropertyName>", locale, header);
    };
    const auto rowset = [&](const std::string& type, const std::string& restrictions = "") {
        return discover(type, restrictions, "<Catalog>" + catalog + "</Catalog>" + locale + "<Format>Tabular</Format>",
                        header);
    };
    const std::string named = "<CATALOG_NAME>" + catalog + "</CATALOG_NAME><CUBE_NAME>" + cube + "</CUBE_NAME>";
    return {
        property("ProviderVersion"),
        property("DbpropMsmdSubqueries"),
        property("ServerName"),
        property("DbpropMsmdOptimizeResponse"),
        property("DbpropMsmdActivityID"),
        discover("DBSCHEMA_CATALOGS", "", locale, header),
        discover("DISCOVER_PROPERTIES", "<PropertyName>Catalog</PropertyName>", "<Catalog>" + catalog + "</Catalog>",
                 header),
        rowset("MDSCHEMA_CUBES"),
        property("MdpropMdxSubqueries"),
        property("MdpropMdxDrillFunctions"),
        property("MdpropMdxNamedSets"),
        property("MdpropMdxDdlExtensions"),
        rowset("MDSCHEMA_CUBES", named),
        rowset("DISCOVER_SCHEMA_ROWSETS", "<SchemaName>MDSCHEMA_HIERARCHIES</SchemaName>"),
        rowset("MDSCHEMA_DIMENSIONS", named),
        rowset("MDSCHEMA_HIERARCHIES", named),
        rowset("MDSCHEMA_LEVELS", named),
        rowset("MDSCHEMA_MEASURES", named),
        rowset("MDSCHEMA_MEASUREGROUPS", named),
        rowset("MDSCHEMA_MEASUREGROUP_DIMENSIONS", named),
    };
}

//! An Execute of the MDX `statement` on `catalog`, as Excel sends it (the statement escaped for XML).
inline std::string execute(const std::string& statement, const std::string& catalog = "demo",
                           const std::string& header = "") {
    return envelope("<Execute xmlns=\"" + kXmla + "\"><Command><Statement>" + escaping_xml(statement) +
                        "</Statement></Command><Properties><PropertyList><Catalog>" + catalog +
                        "</Catalog><LocaleIdentifier>1033</LocaleIdentifier><Format>Multidimensional</Format>"
                        "<AxisFormat>TupleFormat</AxisFormat></PropertyList></Properties></Execute>",
                    header);
}

inline const std::string kDimensionProperties = " DIMENSION PROPERTIES PARENT_UNIQUE_NAME,HIERARCHY_UNIQUE_NAME";
inline const std::string kCellProperties =
    " CELL PROPERTIES VALUE, FORMAT_STRING, LANGUAGE, BACK_COLOR, FORE_COLOR, FONT_FLAGS";

//! The All member of `hierarchy` and the members one level down, as Excel writes a field's set.
inline std::string drilldown(const std::string& hierarchy) {
    return "Hierarchize({DrilldownLevel({[dimension].[" + hierarchy + "].[All]},,,INCLUDE_CALC_MEMBERS)})";
}

//! A field on an axis, as Excel puts it there.
inline std::string drilled_level(const std::string& hierarchy) {
    return "NON EMPTY " + drilldown(hierarchy) + kDimensionProperties;
}

//! The statements of a PivotTable on the demo cube being built: the first value, a field on rows, a field
//! on columns with a measure in the slicer, and a year expanded to its months; each with `header`.
inline std::vector<std::string> pivot_requests(const std::string& catalog = "demo", const std::string& header = "") {
    const std::string amount_units = "SELECT {[Measures].[Amount],[Measures].[Units]}" + kDimensionProperties;
    return {
        execute("SELECT  FROM [Sales] WHERE ([Measures].[Amount])" + kCellProperties, catalog, header),
        execute(amount_units + " ON COLUMNS , " + drilled_level("Country") + " ON ROWS  FROM [Sales]" +
                    kCellProperties,
                catalog, header),
        execute("SELECT " + drilled_level("Date") + " ON COLUMNS , " + drilled_level("Country") +
                    " ON ROWS  FROM [Sales] WHERE ([Measures].[Amount])" + kCellProperties,
                catalog, header),
        execute("SELECT {[Measures].[Amount]}" + kDimensionProperties +
                    " ON COLUMNS , NON EMPTY Hierarchize(DrilldownMember({{DrilldownLevel({[dimension].[Date].[All]},,,"
                    "INCLUDE_CALC_MEMBERS)}}, {[dimension].[Date].[Year].&[2024]},,,INCLUDE_CALC_MEMBERS))" +
                    kDimensionProperties + " ON ROWS  FROM [Sales]" + kCellProperties,
                catalog, header),
    };
}

//! Excel's first request of a workbook connection: BeginSession in the header of a DISCOVER_PROPERTIES.
inline std::string begin_session() {
    return discover("DISCOVER_PROPERTIES", "<PropertyName>ProviderVersion</PropertyName>",
                    "<LocaleIdentifier>1033</LocaleIdentifier>",
                    "<BeginSession soap:mustUnderstand=\"1\" xmlns=\"" + kXmla + "\"/>");
}

//! The session id of a BeginSession reply ("" when it holds none).
inline std::string session_id_of(const std::string& reply) {
    const size_t at = reply.find("SessionId=\"");
    if (at == std::string::npos) return "";
    const size_t from = at + 11;
    return reply.substr(from, reply.find('"', from) - from);
}

//! A header that names session `id`.
inline std::string session_header(const std::string& id) {
    return "<Session xmlns=\"" + kXmla + "\" SessionId=\"" + id + "\"/>";
}

//! `body` as an HTTP POST to "/" with Basic credentials, as Excel's provider sends it.
inline std::string http_post(const std::string& body, const std::string& user, const std::string& password) {
    return "POST / HTTP/1.1\r\nHost: quorvan\r\nUser-Agent: MSOLAP\r\nAuthorization: Basic " +
           base64_encode(user + ":" + password) + "\r\nContent-Type: text/xml\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

inline int connect_to(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        throw std::runtime_error("connect");
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

//! Reads one HTTP message (head and a Content-Length body) from `fd`; `pending` keeps what follows it.
inline std::pair<std::string, std::string> read_message(int fd, std::string& pending) {
    size_t end;
    char chunk[65536];
    auto fill = [&] {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) throw std::runtime_error("connection closed");
        pending.append(chunk, static_cast<size_t>(n));
    };
    while ((end = pending.find("\r\n\r\n")) == std::string::npos) fill();
    std::string head = pending.substr(0, end + 4);
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    const size_t at = lower.find("\r\ncontent-length:");
    const size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 17));
    while (pending.size() < end + 4 + length) fill();
    std::string body = pending.substr(end + 4, length);
    pending.erase(0, end + 4 + length);
    return {std::move(head), std::move(body)};
}

//! One keep-alive connection, as Excel holds it. ask() throws on a closed connection or a status not 200.
class Client {
public:
    explicit Client(int port)
        : fd_(connect_to(port)) {}
    ~Client() { ::close(fd_); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    //! Sends `request` (a whole HTTP message, see http_post) and returns the reply body.
    std::string ask(const std::string& request) {
        if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
            throw std::runtime_error("send");
        auto [head, body] = read_message(fd_, pending_);
        if (head.compare(9, 3, "200") != 0) throw std::runtime_error("status " + head.substr(9, 3));
        return body;
    }

private:
    int fd_;
    std::string pending_;
};

} // namespace qv::excel
