#include "common/test_support.h"
#include "xmla/xml_templates.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <set>

namespace qv {
namespace {

std::vector<std::string> split_crlf(const std::string& text) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t end = text.find("\r\n", pos);
        if (end == std::string::npos) {
            out.push_back(text.substr(pos));
            break;
        }
        out.push_back(text.substr(pos, end - pos));
        pos = end + 2;
    }
    return out;
}

size_t count(const std::string& text, std::string_view what) {
    size_t n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + what.size()))
        ++n;
    return n;
}

//! The `row` elements of a rowset reply, each as its text from "<row>" to "</row>".
std::vector<std::string> rows_of(const std::string& text) {
    std::vector<std::string> out;
    for (size_t pos = text.find("<row>"); pos != std::string::npos; pos = text.find("<row>", pos + 1)) {
        const size_t end = text.find("</row>", pos);
        out.push_back(text.substr(pos, end + 6 - pos));
    }
    return out;
}

TEST(XmlTemplates, TableHoldsTheNumbersRepliesUse) {
    std::set<int> numbers;
    for (const auto& [n, text] : TEMPLATES())
        numbers.insert(n);
    const std::set<int> expected = {0,  1,  2,  3,  4,  5,  6,  7,  8,  17, 23, 25, 26, 28, 29, 30, 31, 32,
                                    34, 35, 69, 70, 71, 72, 74, 75, 77, 78, 79, 80, 81, 82, 83, 84, 85, 86};
    EXPECT_EQ(numbers, expected);
    EXPECT_THROW(xml_template(9), std::out_of_range);
}

TEST(XmlTemplates, MatchGoldenFiles) {
    for (const auto& [n, text] : TEMPLATES()) {
        SCOPED_TRACE(n);
        testing::expect_golden("xmla/templates/" + std::to_string(n) + ".xml", text);
    }
}

TEST(XmlTemplates, CommonTextForm) {
    for (const auto& [n, text] : TEMPLATES()) {
        if (n == 34)
            continue;
        SCOPED_TRACE(n);
        ASSERT_EQ(text.rfind("<?xml version=\"1.0\" ?>\r\n", 0), 0u);
        ASSERT_GE(text.size(), 18u);
        EXPECT_EQ(text.substr(text.size() - 18), "</soap:Envelope>\r\n");
        EXPECT_EQ(count(text, "\n"), count(text, "\r\n"));
        EXPECT_EQ(count(text, "\r"), count(text, "\r\n"));
        EXPECT_EQ(text.find('&'), std::string::npos);
        EXPECT_EQ(text.find(" />"), std::string::npos);
        for (const auto& line : split_crlf(text)) {
            EXPECT_FALSE(line.empty() || line.front() == ' ' || line.back() == ' ') << "[" << line << "]";
            for (const char c : line)
                EXPECT_TRUE(c == '\t' || (c >= 0x20 && c < 0x7f)) << line;
        }
        // Well-formed once the placeholders hold text, and nested one tab per depth.
        std::string filled = fill_template(
            text, {{"{DatabaseList}", ""}, {"{OlapList}", ""}, {"{Dimension_list}", ""}, {"{Row}", ""}});
        pugi::xml_document doc;
        ASSERT_TRUE(doc.load_string(filled.c_str())) << "not well-formed";
        int depth = 0;
        for (const auto& line : split_crlf(text)) {
            if (line.rfind("<?xml", 0) == 0 || line.find_first_not_of('\t') == std::string::npos)
                continue;
            const size_t tabs = line.find_first_not_of('\t');
            const std::string_view tag = std::string_view(line).substr(tabs);
            if (tag.rfind("</", 0) == 0)
                --depth;
            if (n == 72 && tag.rfind("<Error ", 0) == 0)
                continue; // stands at the depth of Messages
            if (n == 69 && tag.rfind("{OlapInfo", 0) == 0) {
                EXPECT_EQ(static_cast<int>(tabs), depth + 1) << line; // one tab deeper than AxesInfo's children
                continue;
            }
            if (tag.front() == '<' || tag.front() == '{') {
                EXPECT_EQ(static_cast<int>(tabs), depth) << line;
            }
            const bool opens = tag.front() == '<' && tag.rfind("</", 0) != 0 && tag.rfind("<!--", 0) != 0 &&
                               tag.find("/>") == std::string::npos && tag.find("</") == std::string::npos;
            if (opens)
                ++depth;
        }
        EXPECT_EQ(depth, 0);
    }
}

TEST(XmlTemplates, DataSetReplyLayout) {
    const std::string& t = xml_template(69);
    const auto lines = split_crlf(t);
    // The frame: dataset root, then the schema, OlapInfo, Axes and CellData at depth 5.
    EXPECT_EQ(lines[5], "\t\t\t\t<root xmlns=\"urn:schemas-microsoft-com:xml-analysis:mddataset\" "
                        "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
                        "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
                        "xmlns:msxmla=\"http://schemas.microsoft.com/analysisservices/2003/xmla\">");
    EXPECT_EQ(lines[6], "\t\t\t\t\t<xs:schema xmlns=\"urn:schemas-microsoft-com:xml-analysis:mddataset\" "
                        "xmlns:xs=\"http://www.w3.org/2001/XMLSchema\" "
                        "xmlns:msxmla=\"http://schemas.microsoft.com/analysisservices/2003/xmla\" "
                        "targetNamespace=\"urn:schemas-microsoft-com:xml-analysis:mddataset\" "
                        "elementFormDefault=\"qualified\">");
    EXPECT_EQ(lines[7], "\t\t\t\t\t\t<!-- The schema is defined in the publicly available documentation for MSXLA "
                        "(Microsoft Extension to XMLA Schema)-->");
    int schema_items = 0;
    for (const auto& line : lines)
        if (line.rfind("\t\t\t\t\t\t<", 0) == 0 && line[7] != '/')
            ++schema_items;
    EXPECT_EQ(schema_items, 13 + 3); // the schema's items, and CubeInfo, AxesInfo and CellInfo of OlapInfo
    for (const auto* fixed : {
             "\t\t\t\t\t\t\t\t<CubeName>{Olap}</CubeName>\r\n",
             "\t\t\t\t\t\t\t\t<LastDataUpdate xmlns=\"http://schemas.microsoft.com/analysisservices/2003/engine\">"
             "2022-09-11T13:55:44.65</LastDataUpdate>\r\n",
             "\t\t\t\t\t\t\t\t<LastSchemaUpdate xmlns=\"http://schemas.microsoft.com/analysisservices/2003/engine\">"
             "2022-09-11T13:55:44.213333</LastSchemaUpdate>\r\n",
             "\t\t\t\t\t\t<AxesInfo>\r\n\t\t\t\t\t\t\t\t{OlapInfoAxis0}\r\n\t\t\t\t\t\t\t\t{OlapInfoAxis1}\r\n"
             "\t\t\t\t\t\t\t\t{OlapInfoSlicerAxis}\t\t\t\t\t\t\t\r\n\t\t\t\t\t\t</AxesInfo>\r\n",
             "\t\t\t\t\t\t<CellInfo>\r\n\t\t\t\t\t\t\t{CellInfo}\t\r\n\t\t\t\t\t\t</CellInfo>\r\n",
             "\t\t\t\t\t<Axes>\r\n\t\t\t\t\t\t{Axis0}\r\n\t\t\t\t\t\t{Axis1}\r\n\t\t\t\t\t\t{AxesSlicer}\r\n"
             "\t\t\t\t\t</Axes>\r\n\t\t\t\t\t<CellData>\r\n\t\t\t\t\t\t{Cells}\r\n\t\t\t\t\t</CellData>\r\n",
         })
        EXPECT_NE(t.find(fixed), std::string::npos) << fixed;
    for (const auto* placeholder : {"{Olap}", "{OlapInfoAxis0}", "{OlapInfoAxis1}", "{OlapInfoSlicerAxis}",
                                    "{CellInfo}", "{Axis0}", "{Axis1}", "{AxesSlicer}", "{Cells}"})
        EXPECT_EQ(count(t, placeholder), 1u) << placeholder;
}

TEST(XmlTemplates, DrillthroughRowsetLayout) {
    const std::string& t = xml_template(86);
    const auto lines = split_crlf(t);
    ASSERT_EQ(lines.size(), 26u);
    EXPECT_EQ(lines[16], "\t\t\t\t\t\t\t\t{SchemaRows}");
    EXPECT_EQ(lines[20], "\t\t\t\t\t{Rows}");
    EXPECT_EQ(t.find("uuid"), std::string::npos);
    EXPECT_EQ(t.find("xmlDocument"), std::string::npos);
    // The root element is declared as in every rowset reply.
    const std::string& catalogs = xml_template(6);
    const size_t from = catalogs.find("\t\t\t\t\t\t<xsd:element name=\"root\">");
    const std::string end = "\t\t\t\t\t\t</xsd:element>\r\n";
    const std::string root = catalogs.substr(from, catalogs.find(end, from) + end.size() - from);
    EXPECT_NE(t.find(root), std::string::npos) << root;
}

TEST(XmlTemplates, EmptyRepliesAreOneText) {
    const std::string& t1 = xml_template(1);
    EXPECT_EQ(t1, xml_template(35));
    EXPECT_EQ(t1, xml_template(71));
    EXPECT_EQ(split_crlf(t1).size(), 10u);
    EXPECT_NE(t1.find("\t\t\t\t<root xmlns=\"urn:schemas-microsoft-com:xml-analysis:empty\"/>\r\n"),
              std::string::npos);

    auto lines2 = split_crlf(xml_template(2));
    ASSERT_EQ(lines2.size(), 13u);
    EXPECT_EQ(lines2[2], "\t<soap:Header>");
    EXPECT_EQ(lines2[3],
              "\t\t<Session xmlns=\"urn:schemas-microsoft-com:xml-analysis\" SessionId=\"{SessionID}\"/>");
    EXPECT_EQ(lines2[4], "\t</soap:Header>");
    lines2.erase(lines2.begin() + 2, lines2.begin() + 5);
    EXPECT_EQ(lines2, split_crlf(t1));
}

TEST(XmlTemplates, ErrorReplyLayout) {
    const auto lines = split_crlf(xml_template(72));
    ASSERT_EQ(lines.size(), 14u);
    EXPECT_EQ(lines[6], "\t\t\t\t\t<Messages xmlns=\"urn:schemas-microsoft-com:xml-analysis:exception\">");
    EXPECT_EQ(lines[7],
              "\t\t\t\t\t<Error ErrorCode=\"3239837701\" Description=\"{Message}\" Source=\"Quorvan\" "
              "HelpFile=\"\"/>");
    EXPECT_EQ(lines[8], "\t\t\t\t\t</Messages>");
    EXPECT_NE(lines[3].find("<ExecuteResponse xmlns=\"urn:schemas-microsoft-com:xml-analysis\">"),
              std::string::npos);
}

TEST(XmlTemplates, DiscoverEnvelopeNamespaces) {
    const std::string& t = xml_template(0);
    EXPECT_NE(t.find("<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\">"),
              std::string::npos);
    EXPECT_NE(
        t.find("\t\t<DiscoverResponse xmlns=\"urn:schemas-microsoft-com:xml-analysis\" "
               "xmlns:ddl2=\"http://schemas.microsoft.com/analysisservices/2003/engine/2\" "
               "xmlns:ddl2_2=\"http://schemas.microsoft.com/analysisservices/2003/engine/2/2\" "
               "xmlns:ddl100=\"http://schemas.microsoft.com/analysisservices/2008/engine/100\" "
               "xmlns:ddl100_100=\"http://schemas.microsoft.com/analysisservices/2008/engine/100/100\" "
               "xmlns:ddl200=\"http://schemas.microsoft.com/analysisservices/2010/engine/200\" "
               "xmlns:ddl200_200=\"http://schemas.microsoft.com/analysisservices/2010/engine/200/200\">\r\n"),
        std::string::npos);
    EXPECT_NE(t.find("\t\t\t\t<root xmlns=\"urn:schemas-microsoft-com:xml-analysis:rowset\" "
                     "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
                     "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
                     "xmlns:msxmla=\"http://schemas.microsoft.com/analysisservices/2003/xmla\">\r\n"),
              std::string::npos);
}

TEST(XmlTemplates, PropertyRows) {
    struct Case {
        int number;
        std::vector<std::string> names;
    };
    const std::vector<Case> cases = {
        {0, {"DbpropMsmdOptimizeResponse", "DbpropMsmdSubqueries"}},
        {3, {"Catalog"}},
        {4,
         {"ProviderVersion", "ServerName", "MdpropMdxDrillFunctions", "MdpropMdxSubqueries",
          "MdpropMdxNamedSets", "MdpropMdxDdlExtensions"}},
        {77, {"DbpropMsmdSubqueries"}},
        {78, {"DbpropMsmdOptimizeResponse"}},
        {79, {}},
        {80, {"ServerName"}},
        {81, {"ProviderVersion"}},
        {82, {"MdpropMdxDdlExtensions"}},
        {83, {"MdpropMdxSubqueries"}},
        {84, {"MdpropMdxDrillFunctions"}},
        {85, {"MdpropMdxNamedSets"}}};
    std::map<std::string, std::string> seen; // every property row is the same text wherever it stands
    for (const auto& c : cases) {
        SCOPED_TRACE(c.number);
        const auto rows = rows_of(xml_template(c.number));
        ASSERT_EQ(rows.size(), c.names.size());
        for (size_t i = 0; i < rows.size(); ++i) {
            EXPECT_NE(rows[i].find("<PropertyName>" + c.names[i] + "</PropertyName>"), std::string::npos);
            EXPECT_NE(rows[i].find("<PropertyDescription>" + c.names[i] + "</PropertyDescription>"),
                      std::string::npos);
            EXPECT_NE(rows[i].find("<IsRequired>false</IsRequired>"), std::string::npos);
            auto [it, fresh] = seen.emplace(c.names[i], rows[i]);
            EXPECT_EQ(it->second, rows[i]);
        }
    }
    EXPECT_NE(seen["Catalog"].find("<Value>{Database}</Value>"), std::string::npos);
    EXPECT_NE(seen["ProviderVersion"].find("<Value>10.50.1600.1</Value>"), std::string::npos);
    EXPECT_NE(seen["ServerName"].find("<Value>QNSERVER</Value>"), std::string::npos);
}

TEST(XmlTemplates, SchemaRowsets) {
    const std::string& t5 = xml_template(5);
    const auto rows = rows_of(t5);
    ASSERT_EQ(rows.size(), 61u);
    for (const auto& row : rows) {
        const size_t n = count(row, "<Restrictions>");
        EXPECT_NE(row.find("<RestrictionsMask>" + std::to_string((1ULL << n) - 1) + "</RestrictionsMask>"),
                  std::string::npos)
            << row;
    }
    auto row_named = [&](std::string_view name) {
        for (const auto& r : rows)
            if (r.find("<SchemaName>" + std::string(name) + "</SchemaName>") != std::string::npos)
                return r;
        return std::string();
    };
    EXPECT_NE(row_named("MDSCHEMA_MEMBERS").find("<RestrictionsMask>16383</RestrictionsMask>"),
              std::string::npos);
    EXPECT_NE(row_named("DISCOVER_XML_METADATA").find("<RestrictionsMask>8388607</RestrictionsMask>"),
              std::string::npos);
    EXPECT_NE(row_named("DISCOVER_LOCKS")
                  .find("<Name>LOCK_TRANSACTION_ID</Name>\r\n\t\t\t\t\t\t\t<Type>uuid</Type>"),
              std::string::npos);
    EXPECT_NE(
        row_named("MDSCHEMA_CUBES").find("<Name>CUBE_SOURCE</Name>\r\n\t\t\t\t\t\t\t<Type>xsd:unsignedShort"),
        std::string::npos);
    EXPECT_NE(
        row_named("DBSCHEMA_CATALOGS").find("<SchemaGuid>C8B52211-5CF3-11CE-ADE5-00AA0044773D</SchemaGuid>"),
        std::string::npos);
    // The nested declaration of the Restrictions column.
    EXPECT_NE(
        t5.find(
            "\t\t\t\t\t\t\t\t<xsd:element sql:field=\"Restrictions\" name=\"Restrictions\" minOccurs=\"0\" "
            "maxOccurs=\"unbounded\">\r\n\t\t\t\t\t\t\t\t\t<xsd:complexType>\r\n"),
        std::string::npos);

    for (const auto& [number, name] :
         {std::pair{74, "MDSCHEMA_HIERARCHIES"}, std::pair{75, "MDSCHEMA_MEASURES"}}) {
        const auto only = rows_of(xml_template(number));
        ASSERT_EQ(only.size(), 1u);
        EXPECT_EQ(only[0], row_named(name));
    }
}

TEST(XmlTemplates, LiteralsHaveTheirOwnForm) {
    const std::string& t = xml_template(34);
    EXPECT_EQ(t.rfind("<soap:Envelope", 0), 0u);
    EXPECT_EQ(t.find('\t'), std::string::npos);
    EXPECT_EQ(t.substr(t.size() - 16), "</soap:Envelope>");
    EXPECT_EQ(rows_of(t).size(), 19u);
    EXPECT_NE(
        t.find("\n            <LiteralInvalidStartingChars>0123456789 </LiteralInvalidStartingChars>\r\n"),
        std::string::npos);
    EXPECT_NE(t.find("<LiteralInvalidChars>'\"[]</LiteralInvalidChars>"), std::string::npos);
    EXPECT_NE(t.find("<LiteralValue />"), std::string::npos);
    EXPECT_NE(t.find("<xsd:any />"), std::string::npos);
    EXPECT_NE(t.find("<xsd:schema targetNamespace=\"urn:schemas-microsoft-com:xml-analysis:rowset\" "
                     "xmlns:sql=\"urn:schemas-microsoft-com:xml-sql\" elementFormDefault=\"qualified\">"),
              std::string::npos);
    pugi::xml_document doc;
    EXPECT_TRUE(doc.load_string(t.c_str()));
}

TEST(XmlTemplates, MetadataRowsets) {
    const std::string& t8 = xml_template(8);
    const auto system_rows = rows_of(t8);
    ASSERT_EQ(system_rows.size(), 57u);
    EXPECT_NE(system_rows.front().find("DBSCHEMA_CATALOGS"), std::string::npos);
    EXPECT_NE(system_rows.back().find("<TABLE_GUID>A07CCD45-8148-11D0-87BB-00C04FC33942</TABLE_GUID>"),
              std::string::npos);
    for (const char* absent :
         {"MDSCHEMA_ACTIONS", "DISCOVER_DATASOURCES", "DISCOVER_XML_METADATA", "DISCOVER_LOCATIONS"})
        EXPECT_EQ(t8.find(absent), std::string::npos) << absent;
    EXPECT_LT(t8.find("{OlapList}"), t8.find("$SYSTEM"));

    EXPECT_EQ(rows_of(xml_template(17)).size(), 12u);
    EXPECT_TRUE(rows_of(xml_template(25)).empty());
    EXPECT_TRUE(rows_of(xml_template(26)).empty());

    // The stray tabs.
    EXPECT_NE(xml_template(6).find("\r\n\t\t\t\t\t{DatabaseList}\t\t\t\t\t\r\n"), std::string::npos);
    EXPECT_NE(xml_template(29).find("\t\t\t\t\t</xsd:schema>\t\t\t\t\r\n\t\t\t\t\t{Dimension_list}\r\n"),
              std::string::npos);
    EXPECT_NE(xml_template(30).find("\t\t\t\t\t</row>\r\n\t\t\t\t\t\r\n\t\t\t\t</root>\r\n"),
              std::string::npos);

    const std::string& t28 = xml_template(28);
    EXPECT_EQ(count(t28, "{Database}"), 2u);
    EXPECT_EQ(count(t28, "{Olap}"), 2u);
    EXPECT_LT(t28.find("[Measures]"), t28.find("<DEFAULT_HIERARCHY>[dimension].[{Default_hierarchy}]"));
    EXPECT_LT(xml_template(30).find("{Dimension_list}"), xml_template(30).find("MeasuresLevel"));
    EXPECT_NE(xml_template(32).find("<xsd:element sql:field=\"DIMENSION_PATH\" name=\"DIMENSION_PATH\" "
                                    "minOccurs=\"0\" maxOccurs=\"unbounded\">"),
              std::string::npos);
    EXPECT_NE(xml_template(70).find("\t\t\t\t\t<row>\r\n\t\t\t\t\t\t{Row}\r\n\t\t\t\t\t</row>\r\n"),
              std::string::npos);
    EXPECT_NE(xml_template(7).find("<xsd:element sql:field=\"CATALOG_NAME\" name=\"CATALOG_NAME\" "
                                   "type=\"xsd:string\"/>"),
              std::string::npos);
}

TEST(FillTemplate, OnePassOverTheTemplate) {
    struct Case {
        std::string text;
        std::vector<std::pair<std::string, std::string>> fills;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"a{X}b{X}c", {{"{X}", "1"}}, "a1b1c"},
        {"{X}{Y}", {{"{X}", "{Y}"}, {"{Y}", "2"}}, "{Y}2"}, // inserted text is never searched again
        {"{X} {Z}", {{"{X}", "1"}}, "1 {Z}"},               // no value: the placeholder stays
        {"{{X}}", {{"{X}", "1"}}, "{1}"},
        {"", {{"{X}", "1"}}, ""},
        {"no braces", {}, "no braces"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<TemplateFill> fills;
        for (const auto& [k, v] : c.fills)
            fills.emplace_back(k, v);
        EXPECT_EQ(fill_template(c.text, fills), c.expected);
    }
}

} // namespace
} // namespace qv
