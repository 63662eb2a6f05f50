// The request body as a client sends it: read as XML and normalised, read into the request tree, and
// answered by the engine object (envelope, session commands, Discover and Execute dispatch) over a cube
// loaded from the MDX tests' sample script. A body the reader refuses is a RequestXmlError (the HTTP layer's
// status 500); every other failure must come back as an XMLA error reply.
#include "definitions/db_methods.h"
#include "fuzz_target.h"
#include "xmla/fake_connector.h"
#include "xmla/request_xml.h"
#include "xmla/ssas2008.h"


namespace {

using qv::Value;

qv::testing::FakeCatalog sample_catalog() {
    qv::testing::FakeCatalog c;
    const qv::DB_METHODS methods;
    const Value definition =
        methods.get_cube_definition(qv::fuzz::read_fixture("mdx/sales_cube.sql"), "ann", Value::array({"analysts"}));
    c.databases = {"shop"};
    c.cubes["shop"] = {"Sales"};
    c.definitions["shop/Sales"] = definition;
    c.field_lists["shop/Sales"] = methods.get_field_list(definition);
    return c;
}

struct World {
    qv::testing::FakeCatalog catalog = sample_catalog();
    qv::SqliteCacheBase store{qv::fuzz::scratch_dir() / "cache.db"};

    World() {
        qv::CacheApp record("ann", store);
        record.set_cache("credentials_db", true);
        record.set_cache("user_name", "ann");
        record.set_cache("user_groups", Value::array({"analysts"}));
    }
};

World& world() {
    static World w;
    return w;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    World& w = world();
    std::string request;
    try {
        request = qv::pretty_print_request(qv::fuzz::as_text(data, size));
    } catch (const qv::RequestXmlError&) {
        return 0;
    }
    // The normalised text is what every later step reads (the request tree, the dumps): it reads again.
    (void)qv::parse_request_tree(request);
    (void)qv::pretty_print_request(request);

    qv::SSAS2008 engine(std::make_unique<qv::testing::FakeConnector>(w.catalog), qv::CacheApp("ann", w.store),
                        "ann", Value::array({"analysts"}), Value{{"WRITE_LOG", false}}, &w.store);
    (void)engine.get_response(request);
    return 0;
}
