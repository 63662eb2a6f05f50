#include "xmla/request_xml.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

struct PrettyCase {
    std::string name, body, expected;
};

TEST(PrettyPrintRequest, WritesOneElementPerLine) {
    const std::vector<PrettyCase> cases = {
        {"compact", "<a><b>x</b><c/><d k=\"1\" j=\"2\"><e>y</e></d></a>",
         "<?xml version=\"1.0\" ?>\n<a>\n\t<b>x</b>\n\t<c/>\n\t<d k=\"1\" "
         "j=\"2\">\n\t\t<e>y</e>\n\t</d>\n</a>\n"},
        {"indented body keeps its white space on lines of their own", "<a>\n  <b>x</b>\n</a>",
         "<?xml version=\"1.0\" ?>\n<a>\n\t\n  \n\t<b>x</b>\n\t\n\n</a>\n"},
        {"escapes & < > and the double quote, not the apostrophe",
         "<a t=\"&quot;q&apos;&lt;\">1 &lt; 2 &amp; 'x' &gt; \"y\"</a>",
         "<?xml version=\"1.0\" ?>\n<a t=\"&quot;q'&lt;\">1 &lt; 2 &amp; 'x' &gt; &quot;y&quot;</a>\n"},
        {"namespace declarations and prefixes stay",
         "<soap:Envelope xmlns:soap=\"urn:s\"><soap:Body><Discover "
         "xmlns=\"urn:x\"/></soap:Body></soap:Envelope>",
         "<?xml version=\"1.0\" ?>\n<soap:Envelope xmlns:soap=\"urn:s\">\n\t<soap:Body>\n\t\t<Discover "
         "xmlns=\"urn:x\"/>\n\t</soap:Body>\n</soap:Envelope>\n"},
        {"CDATA joins the text beside it", "<s>a<![CDATA[<b>]]>c</s>",
         "<?xml version=\"1.0\" ?>\n<s>a&lt;b&gt;c</s>\n"},
        {"the declaration of the request is replaced, CR LF read as LF",
         "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<a><b>l1\r\nl2</b></a>",
         "<?xml version=\"1.0\" ?>\n<a>\n\t<b>l1\nl2</b>\n</a>\n"},
        {"an attribute on a property keeps the one-line form but not the bare tag",
         "<a><Value x=\"1\">ServerName</Value></a>",
         "<?xml version=\"1.0\" ?>\n<a>\n\t<Value x=\"1\">ServerName</Value>\n</a>\n"},
        {"text beside elements", "<a>t<b/>u</a>", "<?xml version=\"1.0\" ?>\n<a>\n\tt\n\t<b/>\n\tu\n</a>\n"},
        {"Cyrillic text passes unchanged", "<a>Продажи</a>", "<?xml version=\"1.0\" ?>\n<a>Продажи</a>\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pretty_print_request(c.body), c.expected);
    }
}

TEST(PrettyPrintRequest, RefusesWhatIsNoWellFormedRequest) {
    for (const std::string& body :
         {std::string(""), std::string("<a>"), std::string("<a></b>"), std::string("<a/><b/>"),
          std::string("text<a/>"), std::string("<a>\xff</a>"),
          std::string("<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>"),
          // character references to no character: past U+10FFFF, a surrogate, in a text and an attribute
          std::string("<a>&#x82ffffffff;</a>"), std::string("<a>&#x110000;</a>"), std::string("<a>&#xD800;</a>"),
          std::string("<a b=\"&#55296;\"/>")}) {
        SCOPED_TRACE(body);
        EXPECT_THROW(pretty_print_request(body), RequestXmlError);
    }
}

std::string nested(size_t depth, const std::string& inner = "") {
    std::string body;
    for (size_t i = 0; i < depth; ++i)
        body += "<e>";
    body += inner;
    for (size_t i = 0; i < depth; ++i)
        body += "</e>";
    return body;
}

TEST(PrettyPrintRequest, BoundsNestingDepthAndGrowth) {
    // Far deeper than any stack: refused as unreadable, like any body that is no request.
    for (const size_t depth : {kMaxRequestDepth + 1, size_t{30'000}}) {
        SCOPED_TRACE(depth);
        EXPECT_THROW(pretty_print_request(nested(depth)), RequestXmlError);
        EXPECT_THROW(parse_request_tree(nested(depth)), RequestXmlError);
    }
    // Text and attributes at the deepest level do not count as a level.
    const std::string deepest = pretty_print_request(nested(kMaxRequestDepth - 1, "<e a=\"1\">t</e>"));
    EXPECT_NE(deepest.find(std::string(kMaxRequestDepth - 1, '\t') + "<e a=\"1\">t</e>\n"), std::string::npos);
    EXPECT_NO_THROW(parse_request_tree(deepest));
    // Many small elements at the deepest level would grow the text by the depth each.
    std::string small;
    for (int i = 0; i < 300'000; ++i)
        small += "<b/>";
    EXPECT_THROW(pretty_print_request(nested(kMaxRequestDepth - 1, small)), RequestXmlError);
    EXPECT_NO_THROW(pretty_print_request(nested(10, small)));
}

TEST(ParseRequestTree, NestedMapsLikeTheRequest) {
    const Value tree = parse_request_tree(pretty_print_request(
        "<soap:Envelope xmlns:soap=\"urn:s\"><soap:Header/><soap:Body>"
        "<Discover xmlns=\"urn:x\"><RequestType>  MDSCHEMA_CUBES\n</RequestType>"
        "<Restrictions><RestrictionList><CUBE_NAME/></RestrictionList></Restrictions>"
        "<Properties><PropertyList><Catalog>Sales</Catalog><Format>Tabular</Format><Format>Native</Format>"
        "</PropertyList></Properties><Note a=\"1\">text</Note></Discover></soap:Body></soap:Envelope>"));
    const Value expected = Value::parse(R"({"soap:Envelope": {"@xmlns:soap": "urn:s", "soap:Header": null,
        "soap:Body": {"Discover": {"@xmlns": "urn:x", "RequestType": "MDSCHEMA_CUBES",
          "Restrictions": {"RestrictionList": {"CUBE_NAME": null}},
          "Properties": {"PropertyList": {"Catalog": "Sales", "Format": ["Tabular", "Native"]}},
          "Note": {"@a": "1", "#text": "text"}}}}})");
    EXPECT_EQ(tree, expected);
}

TEST(ParseRequestTree, RepeatedNamesKeepTheirFirstPlace) {
    const Value tree = parse_request_tree("<a z=\"1\" y=\"2\"><b>1</b><c>2</c><b>3</b><d/><b/></a>");
    EXPECT_EQ(tree.dump(), R"({"a":{"@z":"1","@y":"2","b":["1","3",null],"c":"2","d":null}})");
}

TEST(FindElement, MatchesNamesThenLocalNames) {
    const Value node =
        Value::parse(R"({"@xmlns": "u", "SOAP-ENV:Body": 1, "soap:Header": 2, "x:Discover": 3})");
    EXPECT_EQ(*find_element(node, "soap:Header"), 2);
    EXPECT_EQ(*find_element(node, "soap:Body"), 1);
    EXPECT_EQ(*find_element(node, "Discover"), 3);
    EXPECT_EQ(find_element(node, "xmlns"), nullptr);
    EXPECT_EQ(find_element(Value(), "Discover"), nullptr);
    EXPECT_EQ(find_element(Value("text"), "Discover"), nullptr);
    try {
        require_element(node, "soap:Envelope");
        FAIL();
    } catch (const RequestLookupError& e) {
        EXPECT_STREQ(e.what(), "'soap:Envelope'");
    }
}

} // namespace
} // namespace qv
