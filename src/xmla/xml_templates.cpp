/*
 * Builds the XML reply texts once, as a numbered table of templates, and fills their placeholders
 * for a request. Reply lines go through a Writer, which holds the layout; envelope, schema and row
 * helpers stack on it, and the reply functions combine them. The table is built on the first
 * lookup and shared unchanged after that; fill_template then copies a template and puts the
 * request's values where names in braces stand. Text is written as given at each stage, with no
 * escaping, so values must arrive ready for their place in the XML.
 */
#include "xmla/xml_templates.h"

#include <optional>
#include <stdexcept>

namespace qv {

namespace {

// --- namespaces --------------------------------------------------------------------------------------------
constexpr std::string_view kSoapNs = "http://schemas.xmlsoap.org/soap/envelope/";
constexpr std::string_view kXmlaNs = "urn:schemas-microsoft-com:xml-analysis";
constexpr std::string_view kXsiNs = "http://www.w3.org/2001/XMLSchema-instance";
constexpr std::string_view kXsdNs = "http://www.w3.org/2001/XMLSchema";
constexpr std::string_view kMsxmlaNs = "http://schemas.microsoft.com/analysisservices/2003/xmla";
constexpr std::string_view kEngineBase = "http://schemas.microsoft.com/analysisservices/";

// Formats one attribute with a blank in front, so calls can be chained straight after an element
// name: attr("name", "row") yields a blank, then name="row". The value is copied as it stands, so
// it may not hold a double quote or other characters that XML reserves in an attribute.
std::string attr(std::string_view name, std::string_view value) {
    std::string out(" ");
    out += name;
    out += "=\"";
    out += value;
    out += '"';
    return out;
}

// Start tag of the discover reply. Each pair becomes one namespace declaration: ddl2 with
// 2003/engine/2 gives the attribute xmlns:ddl2, whose value is kEngineBase followed by that path.
// The closing bracket is added last, after the loop, so further prefixes need only a new pair.
std::string discover_response_tag() {
    std::string tag = "<DiscoverResponse" + attr("xmlns", kXmlaNs);
    const std::pair<std::string_view, std::string_view> ddl[] = {
        {"ddl2", "2003/engine/2"},     {"ddl2_2", "2003/engine/2/2"},
        {"ddl100", "2008/engine/100"}, {"ddl100_100", "2008/engine/100/100"},
        {"ddl200", "2010/engine/200"}, {"ddl200_200", "2010/engine/200/200"}};
    for (const auto& [prefix, path] : ddl)
        tag += attr("xmlns:" + std::string(prefix), std::string(kEngineBase) + std::string(path));
    return tag + ">";
}

// The default namespace set here equals the targetNamespace that schema() and drillthrough_rowset
// write. That is what lets an unprefixed type name in the schema, such as row or uuid, resolve to
// the types declared in the same schema.
std::string rowset_root_tag() {
    return "<root" + attr("xmlns", "urn:schemas-microsoft-com:xml-analysis:rowset") +
           attr("xmlns:xsi", kXsiNs) + attr("xmlns:xsd", kXsdNs) + attr("xmlns:msxmla", kMsxmlaNs) + ">";
}

// --- text form ---------------------------------------------------------------------------------------------

//! Line layout of one template: the common form (tabs, "/>", a declaration, CR LF after every line) or the
//! literals form (two blanks, " />", no declaration, no line end after the last line).
struct TextForm {
    // The member order matters: literals_reply fills this struct by position, so moving a field
    // would shift its values. The two views are not copies, so the text behind them has to outlive
    // the Writer.
    std::string_view indent = "\t";
    std::string_view empty_close = "/>";
    bool declaration = true;
    bool schema_target_first = false;
    bool final_line_end = true;
};

// Collects a reply line by line. The caller passes the depth of each line, and the Writer does not
// track open elements, so an opening line needs a closing line at the same depth, written by the
// caller.
class Writer {
public:
    explicit Writer(TextForm form = {})
        : form_(form) {
        if (form_.declaration)
            out_ += "<?xml version=\"1.0\" ?>\r\n";
    }

    // Writes the indents, the text, then trailing, then CR LF. The trailing text lands before the
    // line end and is used for tabs after a placeholder or after the schema's end tag. An empty
    // text still gives a line, holding the indents alone.
    void line(int depth, std::string_view text, std::string_view trailing = "") {
        for (int i = 0; i < depth; ++i)
            out_ += form_.indent;
        out_ += text;
        out_ += trailing;
        out_ += "\r\n";
    }
    //! An empty-element tag: `start` is "<name attrs" without its end.
    void empty(int depth, std::string_view start) {
        line(depth, std::string(start) + std::string(form_.empty_close));
    }
    //! A complete text element, or an empty-element tag when `value` is none.
    void text(int depth, std::string_view name, std::optional<std::string_view> value) {
        // None and an empty string differ here: none gives a single empty-element tag, while an
        // empty string gives a start tag directly followed by an end tag. The value is not
        // escaped.
        if (!value)
            return empty(depth, "<" + std::string(name));
        line(depth, "<" + std::string(name) + ">" + std::string(*value) + "</" + std::string(name) + ">");
    }
    const TextForm& form() const { return form_; }

    // Gives up the collected text, so it has to be the last call on a Writer. The member is moved
    // out explicitly, since returning a member would otherwise copy it.
    std::string take() {
        if (!form_.final_line_end && out_.size() >= 2)
            out_.resize(out_.size() - 2);
        return std::move(out_);
    }

private:
    TextForm form_;
    std::string out_;
};

// --- envelopes ---------------------------------------------------------------------------------------------

void open_discover(Writer& w) {
    // Leaves the writer inside root at depth 4, so what follows belongs at depth 5. Unlike
    // open_execute, this opens the root element too, because the discover replies here are all
    // rowsets. close_discover undoes these five lines in reverse order.
    w.line(0, "<soap:Envelope" + attr("xmlns:soap", kSoapNs) + ">");
    w.line(1, "<soap:Body>");
    w.line(2, discover_response_tag());
    w.line(3, "<return>");
    w.line(4, rowset_root_tag());
}

void close_discover(Writer& w) {
    w.line(4, "</root>");
    w.line(3, "</return>");
    w.line(2, "</DiscoverResponse>");
    w.line(1, "</soap:Body>");
    w.line(0, "</soap:Envelope>");
}

// Opens the reply only as far as the return element at depth 3. The caller writes its own root at
// depth 4, because the execute replies use different default namespaces for it: empty, dataset or
// rowset.
void open_execute(Writer& w, bool session_header) {
    w.line(0, "<soap:Envelope" + attr("xmlns:soap", kSoapNs) + ">");
    // The header precedes the body, as SOAP requires. Its SessionId is the placeholder
    // {SessionID}, so a reply built with the header still needs filling. Template 2 is the one
    // that asks for it.
    if (session_header) {
        w.line(1, "<soap:Header>");
        w.empty(2, "<Session" + attr("xmlns", kXmlaNs) + attr("SessionId", "{SessionID}"));
        w.line(1, "</soap:Header>");
    }
    w.line(1, "<soap:Body>");
    w.line(2, "<ExecuteResponse" + attr("xmlns", kXmlaNs) + ">");
    w.line(3, "<return>");
}

void close_execute(Writer& w) {
    w.line(3, "</return>");
    w.line(2, "</ExecuteResponse>");
    w.line(1, "</soap:Body>");
    w.line(0, "</soap:Envelope>");
}

std::string empty_execute(bool session_header) {
    Writer w;
    open_execute(w, session_header);
    w.empty(4, "<root" + attr("xmlns", "urn:schemas-microsoft-com:xml-analysis:empty"));
    close_execute(w);
    return w.take();
}

// The exception reply keeps the empty root namespace and puts a Messages element inside it.
// {Message} stands within a quoted attribute, so the text filled in for it must have quotes,
// ampersands and angle brackets escaped beforehand; fill_template does not do that.
std::string error_reply() {
    Writer w;
    open_execute(w, false);
    w.line(4, "<root" + attr("xmlns", "urn:schemas-microsoft-com:xml-analysis:empty") + ">");
    w.line(5, "<Messages" + attr("xmlns", "urn:schemas-microsoft-com:xml-analysis:exception") + ">");
    w.empty(5, "<Error" + attr("ErrorCode", "3239837701") + attr("Description", "{Message}") +
                   attr("Source", "Quorvan") + attr("HelpFile", ""));
    w.line(5, "</Messages>");
    w.line(4, "</root>");
    close_execute(w);
    return w.take();
}

// --- rowset schema -----------------------------------------------------------------------------------------

struct Column {
    std::string name;
    std::string type = "xsd:string";
    bool required = false;
    // When this list is not empty, column_declaration ignores type and required and declares the
    // column as optional and repeating. A vector may hold the type still being defined, which
    // standard C++ permits from C++17 on.
    std::vector<Column> nested; //!< a repeating column made of these columns
};

//! Columns from "NAME[*][ type], ...": "*" marks a required column; the type defaults to xsd:string.
std::vector<Column> columns(std::string_view spec) {
    // Splits at commas and drops the blanks in front of each item. For "SchemaName*, SchemaGuid
    // uuid" the first item gives the name SchemaName with required set and the default type, the
    // second the name SchemaGuid with type uuid. An empty spec gives an empty list, and a comma at
    // the very end adds nothing, because pos then equals the size.
    std::vector<Column> out;
    size_t pos = 0;
    while (pos < spec.size()) {
        size_t end = spec.find(',', pos);
        if (end == std::string_view::npos)
            end = spec.size();
        std::string_view item = spec.substr(pos, end - pos);
        while (!item.empty() && item.front() == ' ')
            item.remove_prefix(1);
        Column c;
        // Only the first blank separates name from type, and everything after it is the type. A
        // blank before a comma would therefore become part of the type, or give an empty type
        // after a bare name.
        const size_t blank = item.find(' ');
        std::string_view name = item.substr(0, blank);
        if (blank != std::string_view::npos)
            c.type = std::string(item.substr(blank + 1));
        if (!name.empty() && name.back() == '*') {
            c.required = true;
            name.remove_suffix(1);
        }
        c.name = std::string(name);
        out.push_back(std::move(c));
        pos = end + 1;
    }
    return out;
}

// Builds a column that repeats as a group. Its own type stays at the default and is written only
// if inner is empty, in which case the result is declared as a plain optional column.
Column nested_column(std::string name, std::string_view inner) {
    Column c;
    c.name = std::move(name);
    c.nested = columns(inner);
    return c;
}

// Declares one column of the row type. A plain column becomes a single empty element; a required
// one leaves out minOccurs, which XML Schema then takes as 1. A nested column becomes an anonymous
// complex type, and its inner columns go through this function again, three levels deeper.
void column_declaration(Writer& w, int depth, const Column& c) {
    std::string start = "<xsd:element" + attr("sql:field", c.name) + attr("name", c.name);
    if (c.nested.empty()) {
        start += attr("type", c.type);
        if (!c.required)
            start += attr("minOccurs", "0");
        w.empty(depth, start);
        return;
    }
    w.line(depth, start + attr("minOccurs", "0") + attr("maxOccurs", "unbounded") + ">");
    w.line(depth + 1, "<xsd:complexType>");
    w.line(depth + 2, "<xsd:sequence>");
    for (const auto& inner : c.nested)
        column_declaration(w, depth + 3, inner);
    w.line(depth + 2, "</xsd:sequence>");
    w.line(depth + 1, "</xsd:complexType>");
    w.line(depth, "</xsd:element>");
}

// Writes the whole inline schema at depth 5: a root with any number of rows, the helper types,
// then the row type made from cols. The columns stand in an xsd:sequence, so the fields of a row
// have to follow the order of cols; optional ones may be missing.
void schema(Writer& w, const std::vector<Column>& cols, std::string_view trailing_after_end = "") {
    const std::string sql = attr("xmlns:sql", "urn:schemas-microsoft-com:xml-sql");
    const std::string target = attr("targetNamespace", "urn:schemas-microsoft-com:xml-analysis:rowset");
    const std::string qualified = attr("elementFormDefault", "qualified");
    w.line(5, "<xsd:schema" + (w.form().schema_target_first ? target + sql : sql + target) + qualified + ">");
    w.line(6, "<xsd:element" + attr("name", "root") + ">");
    w.line(7, "<xsd:complexType>");
    w.line(8, "<xsd:sequence" + attr("minOccurs", "0") + attr("maxOccurs", "unbounded") + ">");
    w.empty(9, "<xsd:element" + attr("name", "row") + attr("type", "row"));
    w.line(8, "</xsd:sequence>");
    w.line(7, "</xsd:complexType>");
    w.line(6, "</xsd:element>");
    // Declares the type behind columns written with the type uuid, such as TABLE_GUID. It has no
    // prefix in a column spec because it is this schema's own type, not an xsd one.
    w.line(6, "<xsd:simpleType" + attr("name", "uuid") + ">");
    w.line(7, "<xsd:restriction" + attr("base", "xsd:string") + ">");
    // The counts in braces are part of the pattern. fill_template meets each of these braces too
    // and copies it unchanged, as long as no fill key matches there, for instance at {8}.
    w.empty(8,
            "<xsd:pattern" +
                attr("value", "[0-9a-zA-Z]{8}-[0-9a-zA-Z]{4}-[0-9a-zA-Z]{4}-[0-9a-zA-Z]{4}-[0-9a-zA-Z]{12}"));
    w.line(7, "</xsd:restriction>");
    w.line(6, "</xsd:simpleType>");
    w.line(6, "<xsd:complexType" + attr("name", "xmlDocument") + ">");
    w.line(7, "<xsd:sequence>");
    w.empty(8, "<xsd:any");
    w.line(7, "</xsd:sequence>");
    w.line(6, "</xsd:complexType>");
    w.line(6, "<xsd:complexType" + attr("name", "row") + ">");
    w.line(7, "<xsd:sequence>");
    for (const auto& c : cols)
        column_declaration(w, 8, c);
    w.line(7, "</xsd:sequence>");
    w.line(6, "</xsd:complexType>");
    w.line(5, "</xsd:schema>", trailing_after_end);
}

//! One field of a fixed row: a text element, or an empty-element tag when the value is none.
using Field = std::pair<std::string_view, std::optional<std::string_view>>;
constexpr std::nullopt_t kEmpty = std::nullopt;

// Writes one row with its fields in the given order, which has to be the order of the schema's
// columns. Names and values are views, so the text behind them must last until this call returns.
// No name is checked against the schema.
void row(Writer& w, const std::vector<Field>& fields) {
    w.line(5, "<row>");
    for (const auto& [name, value] : fields)
        w.text(6, name, value);
    w.line(5, "</row>");
}

// --- properties --------------------------------------------------------------------------------------------

struct Property {
    std::string_view name, type, access, value;
};

// Looks a property up by exact name in a fixed list. The returned reference stays valid because
// the list is static. An unknown name throws, and since the names are used while the template
// table is built, one misspelled name would make every template lookup fail, not just its own.
const Property& property(std::string_view name) {
    static const Property all[] = {
        {"DbpropMsmdOptimizeResponse", "long", "ReadWrite", "0"},
        {"DbpropMsmdSubqueries", "int", "ReadWrite", "0"},
        {"Catalog", "string", "ReadWrite", "{Database}"},
        {"ProviderVersion", "string", "Read", "10.50.1600.1"},
        {"ServerName", "string", "Read", "QNSERVER"},
        {"MdpropMdxDrillFunctions", "int", "Read", "7"},
        {"MdpropMdxSubqueries", "int", "Read", "31"},
        {"MdpropMdxNamedSets", "int", "Read", "15"},
        {"MdpropMdxDdlExtensions", "int", "Read", "31"},
    };
    for (const auto& p : all)
        if (p.name == name)
            return p;
    throw std::logic_error("unknown property " + std::string(name));
}

// Writes one row per name, in the order given. The property name serves as its description as
// well. The value of Catalog is the placeholder {Database}, so template 3 still needs filling,
// while the other property replies are finished text. An empty list, used by template 79, gives a
// schema without rows.
std::string property_rowset(const std::vector<std::string_view>& names) {
    Writer w;
    open_discover(w);
    schema(w, columns("PropertyName*, PropertyDescription, PropertyType, PropertyAccessType*, "
                      "IsRequired xsd:boolean, Value"));
    for (const auto name : names) {
        const Property& p = property(name);
        row(w, {{"PropertyName", p.name},
                {"PropertyDescription", p.name},
                {"PropertyType", p.type},
                {"PropertyAccessType", p.access},
                {"IsRequired", "false"},
                {"Value", p.value}});
    }
    close_discover(w);
    return w.take();
}

// --- schema rowsets ----------------------------------------------------------------------------------------

struct SchemaRowset {
    std::string_view name;
    std::string_view guid;
    //! "NAME[ type], ..." (type xsd:string when left out); empty for none.
    std::string_view restrictions;
};

// The 61 schema rowsets the server names, in the order it lists them.
const std::vector<SchemaRowset>& schema_rowsets() {
    // Built once and shared by schema_rowsets_reply and tables_rowset, so a new entry shows up in
    // both replies unless tables_rowset is told to skip it. Where a spec is split over several
    // literals, they are joined without a separator, so the blank before a type such as xsd:int
    // has to stand at the end of one piece or the start of the next.
    static const std::vector<SchemaRowset> all = {
        {"DBSCHEMA_CATALOGS", "C8B52211-5CF3-11CE-ADE5-00AA0044773D", "CATALOG_NAME"},
        {"DBSCHEMA_TABLES", "C8B52229-5CF3-11CE-ADE5-00AA0044773D",
         "TABLE_CATALOG, TABLE_SCHEMA, TABLE_NAME, TABLE_TYPE, TABLE_OLAP_TYPE"},
        {"DBSCHEMA_COLUMNS", "C8B52214-5CF3-11CE-ADE5-00AA0044773D",
         "TABLE_CATALOG, TABLE_SCHEMA, TABLE_NAME, COLUMN_NAME, COLUMN_OLAP_TYPE"},
        {"DBSCHEMA_PROVIDER_TYPES", "C8B5222C-5CF3-11CE-ADE5-00AA0044773D",
         "DATA_TYPE xsd:unsignedShort, BEST_MATCH xsd:boolean"},
        {"MDSCHEMA_CUBES", "C8B522D8-5CF3-11CE-ADE5-00AA0044773D",
         "CATALOG_NAME, SCHEMA_NAME, CUBE_NAME, CUBE_SOURCE xsd:unsignedShort, BASE_CUBE_NAME"},
        {"MDSCHEMA_DIMENSIONS", "C8B522D9-5CF3-11CE-ADE5-00AA0044773D",
         "CATALOG_NAME, SCHEMA_NAME, CUBE_NAME, DIMENSION_NAME, DIMENSION_UNIQUE_NAME, "
         "CUBE_SOURCE xsd:unsignedShort, DIMENSION_VISIBILITY xsd:unsignedShort"},
        {"MDSCHEMA_HIERARCHIES", "C8B522DA-5CF3-11CE-ADE5-00AA0044773D",
         "CATALOG_NAME, SCHEMA_NAME, CUBE_NAME, DIMENSION_UNIQUE_NAME, HIERARCHY_NAME, "
         "HIERARCHY_UNIQUE_NAME, "
         "HIERARCHY_ORIGIN xsd:unsignedShort, CUBE_SOURCE xsd:unsignedShort, HIERARCHY_VISIBILITY "
         "xsd:unsignedShort"},
        {"MDSCHEMA_LEVELS", "C8B522DB-5CF3-11CE-ADE5-00AA0044773D",
         "CATALOG_NAME, SCHEMA_NAME, CUBE_NAME, DIMENSION_UNIQUE_NAME, HIERARCHY_UNIQUE_NAME, LEVEL_NAME, "
         "LEVEL_UNIQUE_NAME, LEVEL_ORIGIN xsd:unsignedShort, CUBE_SOURCE xsd:unsignedShort, "
         "LEVEL_VISIBILITY xsd:unsignedShort"},
        {"MDSCHEMA_MEASURES", "C8B522DC-5CF3-11CE-ADE5-00AA0044773D",
         "CATALOG_NAME, SCHEMA_NAME, CUBE_NAME, MEASURE_NAME, MEASURE_UNIQUE_NAME, MEASUREGROUP_NAME, "
         "CUBE_SOURCE xsd:unsignedShort, MEASURE_VISIBILITY xsd:unsignedShort"},
        {"MDSCHEMA_PROPERTIES", "C8B522DD-5CF3-11CE-ADE5-00AA0044773D",
         "CATALOG_NAME, SCHEMA_NAME, CUBE_NAME, DIMENSION_UNIQUE_NAME, HIERARCHY_UNIQUE_NAME, "
         "LEVEL_UNIQUE_NAME, "
         "MEMBER_UNIQUE_NAME, PROPERTY_NAME, PROPERTY_TYPE xsd:short, PROPERTY_CONTENT_TYPE xsd:short, "
         "PROPERTY_ORIGIN xsd:unsignedShort, CUBE_SOURCE xsd:unsignedShort, PROPERTY_VISIBILITY "
         "xsd:unsignedShort"},
        {"MDSCHEMA_MEMBERS", "C8B522DE-5CF3-11CE-ADE5-00AA0044773D",
         "CATALOG_NAME, SCHEMA_NAME, CUBE_NAME, DIMENSION_UNIQUE_NAME, HIERARCHY_UNIQUE_NAME, "
         "LEVEL_UNIQUE_NAME, "
         "LEVEL_NUMBER xsd:unsignedInt, MEMBER_NAME, MEMBER_UNIQUE_NAME, MEMBER_CAPTION, MEMBER_TYPE "
         "xsd:int, "
         "TREE_OP xsd:int, CUBE_SOURCE xsd:unsignedShort, SCOPE xsd:int"},
        {"MDSCHEMA_FUNCTIONS", "A07CCD07-8148-11D0-87BB-00C04FC33942",
         "LIBRARY_NAME, INTERFACE_NAME, FUNCTION_NAME, ORIGIN xsd:int"},
        {"MDSCHEMA_ACTIONS", "A07CCD08-8148-11D0-87BB-00C04FC33942",
         "CATALOG_NAME, SCHEMA_NAME, CUBE_NAME, ACTION_NAME, ACTION_TYPE xsd:int, COORDINATE, "
         "COORDINATE_TYPE xsd:int, INVOCATION xsd:int, CUBE_SOURCE xsd:unsignedShort"},
        {"MDSCHEMA_SETS", "A07CCD0B-8148-11D0-87BB-00C04FC33942",
         "CATALOG_NAME, SCHEMA_NAME, CUBE_NAME, SET_NAME, SCOPE xsd:int, HIERARCHY_UNIQUE_NAME, "
         "CUBE_SOURCE xsd:unsignedShort, SET_EVALUATION_CONTEXT xsd:int"},
        {"DISCOVER_INSTANCES", "20518699-2474-4C15-9885-0E947EC7A7E3", "INSTANCE_NAME"},
        {"MDSCHEMA_KPIS", "2AE44109-ED3D-4842-B16F-B694D1CB0E3F",
         "CATALOG_NAME, SCHEMA_NAME, CUBE_NAME, KPI_NAME, CUBE_SOURCE xsd:unsignedShort, SCOPE xsd:int"},
        {"MDSCHEMA_MEASUREGROUPS", "E1625EBF-FA96-42FD-BEA6-DB90ADAFD96B",
         "CATALOG_NAME, SCHEMA_NAME, CUBE_NAME, MEASUREGROUP_NAME"},
        {"MDSCHEMA_MEASUREGROUP_DIMENSIONS", "A07CCD33-8148-11D0-87BB-00C04FC33942",
         "CATALOG_NAME, SCHEMA_NAME, CUBE_NAME, MEASUREGROUP_NAME, DIMENSION_UNIQUE_NAME, "
         "DIMENSION_VISIBILITY xsd:unsignedShort"},
        {"MDSCHEMA_INPUT_DATASOURCES", "A07CCD32-8148-11D0-87BB-00C04FC33942",
         "CATALOG_NAME, DATASOURCE_NAME, DATASOURCE_TYPE"},
        {"DMSCHEMA_MINING_SERVICES", "3ADD8A95-D8B9-11D2-8D2A-00E029154FDE",
         "SERVICE_NAME, SERVICE_TYPE_ID xsd:unsignedInt"},
        {"DMSCHEMA_MINING_SERVICE_PARAMETERS", "3ADD8A75-D8B9-11D2-8D2A-00E029154FDE",
         "SERVICE_NAME, PARAMETER_NAME"},
        {"DMSCHEMA_MINING_FUNCTIONS", "3ADD8A79-D8B9-11D2-8D2A-00E029154FDE", "SERVICE_NAME, FUNCTION_NAME"},
        {"DMSCHEMA_MINING_MODEL_CONTENT", "3ADD8A76-D8B9-11D2-8D2A-00E029154FDE",
         "MODEL_CATALOG, MODEL_SCHEMA, MODEL_NAME, ATTRIBUTE_NAME, NODE_NAME, NODE_UNIQUE_NAME, NODE_TYPE "
         "xsd:int, "
         "NODE_GUID, NODE_CAPTION, TREE_OPERATION xsd:unsignedInt"},
        {"DMSCHEMA_MINING_MODEL_XML", "4290B2D5-0E9C-4AA7-9369-98C95CFD9D13",
         "MODEL_CATALOG, MODEL_SCHEMA, MODEL_NAME, MODEL_TYPE"},
        {"DMSCHEMA_MINING_MODEL_CONTENT_PMML", "4290B2D5-0E9C-4AA7-9369-98C95CFD9D13",
         "MODEL_CATALOG, MODEL_SCHEMA, MODEL_NAME, MODEL_TYPE"},
        {"DMSCHEMA_MINING_MODELS", "3ADD8A77-D8B9-11D2-8D2A-00E029154FDE",
         "MODEL_CATALOG, MODEL_SCHEMA, MODEL_NAME, MODEL_TYPE, SERVICE_NAME, SERVICE_TYPE_ID "
         "xsd:unsignedInt, "
         "MINING_STRUCTURE"},
        {"DMSCHEMA_MINING_COLUMNS", "3ADD8A78-D8B9-11D2-8D2A-00E029154FDE",
         "MODEL_CATALOG, MODEL_SCHEMA, MODEL_NAME, COLUMN_NAME"},
        {"DMSCHEMA_MINING_STRUCTURES", "883269F3-0CAD-462F-B6F5-E88A72418C4B",
         "STRUCTURE_CATALOG, STRUCTURE_SCHEMA, STRUCTURE_NAME"},
        {"DMSCHEMA_MINING_STRUCTURE_COLUMNS", "9952E836-BFBF-4D1F-8535-9B67DBD9DDFE",
         "STRUCTURE_CATALOG, STRUCTURE_SCHEMA, STRUCTURE_NAME, COLUMN_NAME"},
        {"DISCOVER_DATASOURCES", "06C03D41-F66D-49F3-B1B8-987F7AF4CF18",
         "DataSourceName, URL, ProviderName, ProviderType, AuthenticationMode"},
        {"DISCOVER_PROPERTIES", "4B40ADFB-8B09-4758-97BB-636E8AE97BCF", "PropertyName"},
        {"DISCOVER_SCHEMA_ROWSETS", "EEA0302B-7922-4992-8991-0E605D0E5593", "SchemaName"},
        {"DISCOVER_ENUMERATORS", "55A9E78B-ACCB-45B4-95A6-94C5065617A7", "EnumName"},
        {"DISCOVER_KEYWORDS", "1426C443-4CDD-4A40-8F45-572FAB9BBAA1", "Keyword"},
        {"DISCOVER_LITERALS", "C3EF5ECB-0A07-4665-A140-B075722DBDC2", "LiteralName"},
        {"DISCOVER_XML_METADATA", "3444B255-171E-4CB9-AD98-19E57888A75F",
         "DatabaseID, DimensionID, CubeID, MeasureGroupID, PartitionID, PerspectiveID, "
         "DimensionPermissionID, "
         "RoleID, DatabasePermissionID, MiningModelID, MiningModelPermissionID, DataSourceID, "
         "MiningStructureID, "
         "AggregationDesignID, TraceID, MiningStructurePermissionID, CubePermissionID, AssemblyID, "
         "MdxScriptID, "
         "DataSourceViewID, DataSourcePermissionID, ObjectExpansion, ServerID"},
        {"DISCOVER_TRACES", "A07CCD1A-8148-11D0-87BB-00C04FC33942", "TraceID"},
        {"DISCOVER_TRACE_DEFINITION_PROVIDERINFO", "A07CCD1B-8148-11D0-87BB-00C04FC33942", ""},
        {"DISCOVER_TRACE_COLUMNS", "A07CCD18-8148-11D0-87BB-00C04FC33942", ""},
        {"DISCOVER_TRACE_EVENT_CATEGORIES", "A07CCD19-8148-11D0-87BB-00C04FC33942", ""},
        {"DISCOVER_MEMORYUSAGE", "A07CCD21-8148-11D0-87BB-00C04FC33942",
         "SPID xsd:unsignedInt, BaseObjectType xsd:unsignedInt, MemoryUsed xsd:unsignedLong, Shrinkable "
         "xsd:boolean"},
        {"DISCOVER_MEMORYGRANT", "A07CCD23-8148-11D0-87BB-00C04FC33942", ""},
        {"DISCOVER_LOCKS", "A07CCD24-8148-11D0-87BB-00C04FC33942",
         "SPID xsd:int, LOCK_TRANSACTION_ID uuid, LOCK_OBJECT_ID, LOCK_STATUS xsd:int, LOCK_MIN_TOTAL_MS "
         "xsd:long"},
        {"DISCOVER_CONNECTIONS", "A07CCD25-8148-11D0-87BB-00C04FC33942",
         "CONNECTION_ID xsd:unsignedInt, CONNECTION_USER_NAME, CONNECTION_IMPERSONATED_USER_NAME, "
         "CONNECTION_HOST_NAME, CONNECTION_ELAPSED_TIME_MS xsd:long, CONNECTION_LAST_COMMAND_ELAPSED_TIME_MS "
         "xsd:long, CONNECTION_IDLE_TIME_MS xsd:long"},
        {"DISCOVER_SESSIONS", "A07CCD26-8148-11D0-87BB-00C04FC33942",
         "SESSION_ID, SESSION_SPID xsd:unsignedInt, SESSION_CONNECTION_ID xsd:unsignedInt, "
         "SESSION_USER_NAME, "
         "SESSION_CURRENT_DATABASE, SESSION_ELAPSED_TIME_MS xsd:unsignedLong, SESSION_CPU_TIME_MS "
         "xsd:unsignedLong, SESSION_IDLE_TIME_MS xsd:unsignedLong, SESSION_STATUS xsd:int"},
        {"DISCOVER_JOBS", "A07CCD27-8148-11D0-87BB-00C04FC33942",
         "SPID xsd:int, JOB_ID xsd:int, JOB_DESCRIPTION, JOB_THREADPOOL_ID xsd:int, JOB_MIN_TOTAL_TIME_MS "
         "xsd:long"},
        {"DISCOVER_TRANSACTIONS", "A07CCD28-8148-11D0-87BB-00C04FC33942",
         "TRANSACTION_ID, TRANSACTION_SESSION_ID"},
        {"DISCOVER_DB_CONNECTIONS", "A07CCD2A-8148-11D0-87BB-00C04FC33942",
         "CONNECTION_ID xsd:int, CONNECTION_IN_USE xsd:int, CONNECTION_SERVER_NAME, CONNECTION_CATALOG_NAME, "
         "CONNECTION_SPID xsd:int"},
        {"DISCOVER_MASTER_KEY", "A07CCD29-8148-11D0-87BB-00C04FC33942", ""},
        {"DISCOVER_PERFORMANCE_COUNTERS", "A07CCD2E-8148-11D0-87BB-00C04FC33942", "PERF_COUNTER_NAME"},
        {"DISCOVER_LOCATIONS", "A07CCD92-8148-11D0-87BB-00C04FC33942",
         "LOCATION_BACKUP_FILE_PATHNAME, LOCATION_PASSWORD"},
        {"DISCOVER_PARTITION_DIMENSION_STAT", "A07CCD8E-8148-11D0-87BB-00C04FC33942",
         "DATABASE_NAME, CUBE_NAME, MEASURE_GROUP_NAME, PARTITION_NAME"},
        {"DISCOVER_PARTITION_STAT", "A07CCD8F-8148-11D0-87BB-00C04FC33942",
         "DATABASE_NAME, CUBE_NAME, MEASURE_GROUP_NAME, PARTITION_NAME"},
        {"DISCOVER_DIMENSION_STAT", "A07CCD90-8148-11D0-87BB-00C04FC33942", "DATABASE_NAME, DIMENSION_NAME"},
        {"DISCOVER_COMMANDS", "A07CCD34-8148-11D0-87BB-00C04FC33942", "SESSION_SPID xsd:int"},
        {"DISCOVER_COMMAND_OBJECTS", "A07CCD35-8148-11D0-87BB-00C04FC33942",
         "SESSION_SPID xsd:int, OBJECT_PARENT_PATH, OBJECT_ID"},
        {"DISCOVER_OBJECT_ACTIVITY", "A07CCD36-8148-11D0-87BB-00C04FC33942", "OBJECT_PARENT_PATH, OBJECT_ID"},
        {"DISCOVER_OBJECT_MEMORY_USAGE", "A07CCD37-8148-11D0-87BB-00C04FC33942",
         "OBJECT_PARENT_PATH, OBJECT_ID"},
        {"DISCOVER_STORAGE_TABLES", "A07CCD43-8148-11D0-87BB-00C04FC33942",
         "DATABASE_NAME, CUBE_ID, MEASURE_GROUP_ID"},
        {"DISCOVER_STORAGE_TABLE_COLUMNS", "A07CCD44-8148-11D0-87BB-00C04FC33942",
         "DATABASE_NAME, CUBE_ID, MEASURE_GROUP_ID"},
        {"DISCOVER_STORAGE_TABLE_COLUMN_SEGMENTS", "A07CCD45-8148-11D0-87BB-00C04FC33942",
         "DATABASE_NAME, CUBE_ID, MEASURE_GROUP_ID, PARTITION_ID"},
    };
    return all;
}

// The restriction specs use the same notation as columns, so columns() parses them; only names and
// types are used here. Fields follow the order of the schema made in schema_rowsets_reply: name,
// guid, the repeated Restrictions, then the mask.
void schema_rowset_row(Writer& w, const SchemaRowset& s) {
    const auto restrictions = s.restrictions.empty() ? std::vector<Column>{} : columns(s.restrictions);
    w.line(5, "<row>");
    w.text(6, "SchemaName", s.name);
    w.text(6, "SchemaGuid", s.guid);
    for (const auto& r : restrictions) {
        w.line(6, "<Restrictions>");
        w.text(7, "Name", r.name);
        w.text(7, "Type", r.type);
        w.line(6, "</Restrictions>");
    }
    // Sets one low bit per restriction. DBSCHEMA_TABLES has five: 1 shifted by 5 is 32, less 1 is
    // 31, which is bits 0 to 4. No restrictions give 0. The shift needs a count below 64; the
    // longest list, that of DISCOVER_XML_METADATA, has 23 entries.
    w.text(6, "RestrictionsMask", std::to_string((1ULL << restrictions.size()) - 1));
    w.line(5, "</row>");
}

// An empty only lists every rowset, and a name limits the reply to the entry that equals it, as in
// templates 74 and 75. A name that is not in the table gives a reply with no rows rather than an
// error.
std::string schema_rowsets_reply(std::string_view only = {}) {
    Writer w;
    open_discover(w);
    // The schema is put together in pieces because a spec cannot express the nested Restrictions
    // column, which has to come between SchemaGuid and Description.
    std::vector<Column> cols = columns("SchemaName*, SchemaGuid uuid");
    cols.push_back(nested_column("Restrictions", "Name, Type"));
    for (auto& c : columns("Description, RestrictionsMask xsd:unsignedLong"))
        cols.push_back(std::move(c));
    schema(w, cols);
    for (const auto& s : schema_rowsets())
        if (only.empty() || s.name == only)
            schema_rowset_row(w, s);
    close_discover(w);
    return w.take();
}

// --- literals ----------------------------------------------------------------------------------------------

std::string literals_reply() {
    // The values go by position: indent, end of empty tags, no declaration, targetNamespace first,
    // no final line end. The other replies use the default form.
    Writer w(TextForm{"  ", " />", false, true, false});
    open_discover(w);
    schema(w, columns("LiteralName*, LiteralValue*, LiteralInvalidChars, LiteralInvalidStartingChars, "
                      "LiteralMaxLength xsd:int, LiteralNameEnumValue xsd:int"));
    constexpr std::string_view digits = "0123456789 ";
    constexpr std::string_view quotes = "'\"[]";
    struct Literal {
        std::string_view name;
        std::optional<std::string_view> value, invalid, invalid_start;
        std::string_view max_length, enum_value;
    };
    const Literal literals[] = {
        {"DBLITERAL_CATALOG_NAME", kEmpty, ".", digits, "24", "2"},
        {"DBLITERAL_CATALOG_SEPARATOR", ".", kEmpty, kEmpty, "1", "3"},
        {"DBLITERAL_COLUMN_ALIAS", kEmpty, quotes, digits, "255", "5"},
        {"DBLITERAL_COLUMN_NAME", kEmpty, ".", digits, "14", "6"},
        {"DBLITERAL_CORRELATION_NAME", kEmpty, quotes, digits, "255", "7"},
        {"DBLITERAL_PROCEDURE_NAME", kEmpty, ".", digits, "255", "14"},
        {"DBLITERAL_TABLE_NAME", kEmpty, ".", digits, "24", "17"},
        {"DBLITERAL_TEXT_COMMAND", kEmpty, kEmpty, kEmpty, "0", "18"},
        {"DBLITERAL_USER_NAME", kEmpty, kEmpty, kEmpty, "0", "19"},
        {"DBLITERAL_QUOTE_PREFIX", "[", kEmpty, kEmpty, "1", "15"},
        {"DBLITERAL_CUBE_NAME", kEmpty, ".", digits, "24", "21"},
        {"DBLITERAL_DIMENSION_NAME", kEmpty, ".", digits, "14", "22"},
        {"DBLITERAL_HIERARCHY_NAME", kEmpty, ".", digits, "10", "23"},
        {"DBLITERAL_LEVEL_NAME", kEmpty, ".", digits, "255", "24"},
        {"DBLITERAL_MEMBER_NAME", kEmpty, ".", digits, "255", "25"},
        {"DBLITERAL_PROPERTY_NAME", kEmpty, ".", digits, "255", "26"},
        {"DBLITERAL_QUOTE_SUFFIX", "]", kEmpty, kEmpty, "1", "28"},
        {"DBLITERAL_SCHEMA_NAME", kEmpty, ".", digits, "24", "16"},
        {"DBLITERAL_SCHEMA_SEPARATOR", ".", kEmpty, kEmpty, "1", "27"},
    };
    for (const auto& l : literals)
        row(w, {{"LiteralName", l.name},
                {"LiteralValue", l.value},
                {"LiteralInvalidChars", l.invalid},
                {"LiteralInvalidStartingChars", l.invalid_start},
                {"LiteralMaxLength", l.max_length},
                {"LiteralNameEnumValue", l.enum_value}});
    close_discover(w);
    return w.take();
}

// --- catalog and cube metadata rowsets ---------------------------------------------------------------------

//! A rowset reply: the schema of `cols`, then `body` writes the placeholders and fixed rows.
template <class Body>
std::string rowset_reply(const std::vector<Column>& cols, Body body, std::string_view schema_trailing = "") {
    // Body is a template parameter, so each lambda is called directly. It runs once, between the
    // schema and the end tags, and has to write at depth 5 and close what it opens.
    Writer w;
    open_discover(w);
    schema(w, cols, schema_trailing);
    body(w);
    close_discover(w);
    return w.take();
}

// {DatabaseList} stands where the rows go, so its fill has to bring complete row elements. The
// five tabs after it, like the indent before it, stay in the reply, since fill_template replaces
// the placeholder alone.
std::string catalogs_rowset() {
    return rowset_reply(columns("CATALOG_NAME, DESCRIPTION, ROLES, DATE_MODIFIED xsd:dateTime"),
                        [](Writer& w) { w.line(5, "{DatabaseList}", "\t\t\t\t\t"); });
}

std::string cubes_rowset() {
    return rowset_reply(
        columns("CATALOG_NAME*, SCHEMA_NAME, CUBE_NAME, CUBE_TYPE, CUBE_GUID uuid, CREATED_ON xsd:dateTime, "
                "LAST_SCHEMA_UPDATE xsd:dateTime, SCHEMA_UPDATED_BY, LAST_DATA_UPDATE xsd:dateTime, "
                "DATA_UPDATED_BY, DESCRIPTION, IS_DRILLTHROUGH_ENABLED xsd:boolean, IS_LINKABLE xsd:boolean, "
                "IS_WRITE_ENABLED xsd:boolean, IS_SQL_ENABLED xsd:boolean, CUBE_CAPTION, BASE_CUBE_NAME, "
                "CUBE_SOURCE xsd:unsignedShort, PREFERRED_QUERY_PATTERNS xsd:unsignedShort"),
        [](Writer& w) { w.line(5, "{OlapList}"); });
}

// Lists the rows filled in for {OlapList} first, then fixed rows for the schema rowsets. Of the 61
// table entries four are skipped, which leaves 57 fixed rows. Fields those rows leave out, such as
// TABLE_CATALOG, belong to optional columns.
std::string tables_rowset() {
    return rowset_reply(
        columns("TABLE_CATALOG, TABLE_SCHEMA, TABLE_NAME, TABLE_TYPE, TABLE_GUID uuid, DESCRIPTION, "
                "TABLE_PROPID xsd:unsignedInt, DATE_CREATED xsd:dateTime, DATE_MODIFIED xsd:dateTime, "
                "TABLE_OLAP_TYPE"),
        [](Writer& w) {
            w.line(5, "{OlapList}");
            for (const auto& s : schema_rowsets()) {
                if (s.name == "MDSCHEMA_ACTIONS" || s.name == "DISCOVER_DATASOURCES" ||
                    s.name == "DISCOVER_XML_METADATA" || s.name == "DISCOVER_LOCATIONS")
                    continue;
                row(w, {{"TABLE_SCHEMA", "$SYSTEM"},
                        {"TABLE_NAME", s.name},
                        {"TABLE_TYPE", "SCHEMA"},
                        {"TABLE_GUID", s.guid},
                        {"TABLE_OLAP_TYPE", "SCHEMA"}});
            }
        });
}

// A reply without placeholders: one fixed row per cell property, with the property's name used as
// its caption. CATALOG_NAME and the other leading columns are declared but left out of the rows,
// which their minOccurs of 0 allows.
std::string cell_properties_rowset() {
    return rowset_reply(
        columns("CATALOG_NAME, SCHEMA_NAME, CUBE_NAME, DIMENSION_UNIQUE_NAME, HIERARCHY_UNIQUE_NAME, "
                "LEVEL_UNIQUE_NAME, MEMBER_UNIQUE_NAME, PROPERTY_TYPE xsd:short, PROPERTY_NAME, "
                "PROPERTY_CAPTION, "
                "DATA_TYPE xsd:unsignedShort, CHARACTER_MAXIMUM_LENGTH xsd:unsignedInt, "
                "CHARACTER_OCTET_LENGTH xsd:unsignedInt, NUMERIC_PRECISION xsd:unsignedShort, "
                "NUMERIC_SCALE xsd:short, DESCRIPTION, PROPERTY_CONTENT_TYPE xsd:short, SQL_COLUMN_NAME, "
                "LANGUAGE xsd:unsignedShort, PROPERTY_ORIGIN xsd:unsignedShort, "
                "PROPERTY_ATTRIBUTE_HIERARCHY_NAME, "
                "PROPERTY_CARDINALITY, MIME_TYPE, PROPERTY_IS_VISIBLE xsd:boolean"),
        [](Writer& w) {
            const std::pair<std::string_view, std::string_view> props[] = {
                {"VALUE", "12"},        {"FORMAT_STRING", "130"},
                {"BACK_COLOR", "19"},   {"FORE_COLOR", "19"},
                {"FONT_NAME", "130"},   {"FONT_SIZE", "18"},
                {"FONT_FLAGS", "3"},    {"LANGUAGE", "19"},
                {"CELL_ORDINAL", "19"}, {"FORMATTED_VALUE", "130"},
                {"ACTION_TYPE", "19"},  {"UPDATEABLE", "19"}};
            for (const auto& [name, type] : props)
                row(w, {{"PROPERTY_TYPE", "2"},
                        {"PROPERTY_NAME", name},
                        {"PROPERTY_CAPTION", name},
                        {"DATA_TYPE", type}});
        });
}

// The placeholder {Dimension_list} is shared with the hierarchy and level replies, yet each has a
// different schema, so the rows filled in must be made for the template in use: here measure rows.
std::string measures_rowset() {
    return rowset_reply(
        columns(
            "CATALOG_NAME, SCHEMA_NAME, CUBE_NAME, MEASURE_NAME, MEASURE_UNIQUE_NAME, MEASURE_CAPTION, "
            "MEASURE_GUID uuid, MEASURE_AGGREGATOR xsd:int, DATA_TYPE xsd:unsignedShort, "
            "NUMERIC_PRECISION xsd:unsignedShort, NUMERIC_SCALE xsd:short, MEASURE_UNITS, DESCRIPTION, "
            "EXPRESSION, MEASURE_IS_VISIBLE xsd:boolean, LEVELS_LIST, MEASURE_NAME_SQL_COLUMN_NAME, "
            "MEASURE_UNQUALIFIED_CAPTION, MEASUREGROUP_NAME, MEASURE_DISPLAY_FOLDER, DEFAULT_FORMAT_STRING"),
        [](Writer& w) { w.line(5, "{Dimension_list}"); });
}

// The body writes nothing, so the reply holds a schema and no rows, and there is no placeholder to
// fill. The empty lambda is still needed because rowset_reply always calls its body.
std::string sets_rowset() {
    return rowset_reply(columns("CATALOG_NAME, SCHEMA_NAME, CUBE_NAME, SET_NAME, SCOPE xsd:int, DESCRIPTION, "
                                "EXPRESSION, DIMENSIONS, SET_CAPTION, SET_DISPLAY_FOLDER, "
                                "SET_EVALUATION_CONTEXT xsd:int"),
                        [](Writer&) {});
}

std::string kpis_rowset() {
    return rowset_reply(
        columns("CATALOG_NAME, SCHEMA_NAME, CUBE_NAME, MEASUREGROUP_NAME, KPI_NAME, KPI_CAPTION, "
                "KPI_DESCRIPTION, KPI_DISPLAY_FOLDER, KPI_VALUE, KPI_GOAL, KPI_STATUS, KPI_TREND, "
                "KPI_STATUS_GRAPHIC, KPI_TREND_GRAPHIC, KPI_WEIGHT, KPI_CURRENT_TIME_MEMBER, "
                "KPI_PARENT_KPI_NAME, ANNOTATIONS, SCOPE xsd:int"),
        [](Writer&) {});
}

// Holds exactly two fixed dimensions, Measures and dimension, for whatever cube fills {Olap}.
// Other replies refer to them by their unique names: levels_rowset to [Measures] and
// measure_group_dimensions_rowset to [dimension]. A rename has to be carried through all of them.
std::string dimensions_rowset() {
    return rowset_reply(
        columns(
            "CATALOG_NAME, SCHEMA_NAME, CUBE_NAME, DIMENSION_NAME, DIMENSION_UNIQUE_NAME, DIMENSION_GUID "
            "uuid, "
            "DIMENSION_CAPTION, DIMENSION_ORDINAL xsd:unsignedInt, DIMENSION_TYPE xsd:short, "
            "DIMENSION_CARDINALITY xsd:unsignedInt, DEFAULT_HIERARCHY, DESCRIPTION, IS_VIRTUAL xsd:boolean, "
            "IS_READWRITE xsd:boolean, DIMENSION_UNIQUE_SETTINGS xsd:int, DIMENSION_MASTER_NAME, "
            "DIMENSION_IS_VISIBLE xsd:boolean"),
        [](Writer& w) {
            // Writes one dimension row. Only six values vary; the name is used three times, also
            // as caption and master name. In the first call ordinal 1, type 2 and cardinality 4 go
            // in as text, with [Measures] as both unique name and default hierarchy.
            auto dimension = [&](std::string_view name, std::string_view unique, std::string_view ordinal,
                                 std::string_view type, std::string_view cardinality,
                                 std::string_view hierarchy) {
                row(w, {{"CATALOG_NAME", "{Database}"},
                        {"CUBE_NAME", "{Olap}"},
                        {"DIMENSION_NAME", name},
                        {"DIMENSION_UNIQUE_NAME", unique},
                        {"DIMENSION_CAPTION", name},
                        {"DIMENSION_ORDINAL", ordinal},
                        {"DIMENSION_TYPE", type},
                        {"DIMENSION_CARDINALITY", cardinality},
                        {"DEFAULT_HIERARCHY", hierarchy},
                        {"DESCRIPTION", kEmpty},
                        {"IS_VIRTUAL", "false"},
                        {"IS_READWRITE", "false"},
                        {"DIMENSION_UNIQUE_SETTINGS", "1"},
                        {"DIMENSION_MASTER_NAME", name},
                        {"DIMENSION_IS_VISIBLE", "true"}});
            };
            dimension("Measures", "[Measures]", "1", "2", "4", "[Measures]");
            // The placeholder sits inside brackets, so its fill is the bare hierarchy name:
            // filling it with Date gives [dimension].[Date].
            dimension("dimension", "[dimension]", "2", "3", "96", "[dimension].[{Default_hierarchy}]");
        });
}

// The four tabs passed at the end go to schema() and follow its end tag. The rows come wholly from
// {Dimension_list}; none is fixed here, not even one for [Measures], which dimensions_rowset names
// as a default hierarchy.
std::string hierarchies_rowset() {
    return rowset_reply(
        columns("CATALOG_NAME, SCHEMA_NAME, CUBE_NAME, DIMENSION_UNIQUE_NAME, HIERARCHY_NAME, "
                "HIERARCHY_UNIQUE_NAME, "
                "HIERARCHY_GUID uuid, HIERARCHY_CAPTION, DIMENSION_TYPE xsd:short, "
                "HIERARCHY_CARDINALITY xsd:unsignedInt, DEFAULT_MEMBER, ALL_MEMBER, DESCRIPTION, STRUCTURE "
                "xsd:short, "
                "IS_VIRTUAL xsd:boolean, IS_READWRITE xsd:boolean, DIMENSION_UNIQUE_SETTINGS xsd:int, "
                "DIMENSION_MASTER_UNIQUE_NAME, DIMENSION_IS_VISIBLE xsd:boolean, HIERARCHY_ORDINAL "
                "xsd:unsignedInt, "
                "DIMENSION_IS_SHARED xsd:boolean, HIERARCHY_IS_VISIBLE xsd:boolean, "
                "HIERARCHY_ORIGIN xsd:unsignedShort, HIERARCHY_DISPLAY_FOLDER, INSTANCE_SELECTION "
                "xsd:unsignedShort, "
                "GROUPING_BEHAVIOR xsd:unsignedShort"),
        [](Writer& w) { w.line(5, "{Dimension_list}"); }, "\t\t\t\t");
}

// Puts the filled levels first and then one fixed level for the measures. Its dimension and
// hierarchy names repeat the [Measures] of dimensions_rowset, and its cardinality of 4 is the same
// as the one given there.
std::string levels_rowset() {
    return rowset_reply(
        columns(
            "CATALOG_NAME, SCHEMA_NAME, CUBE_NAME, DIMENSION_UNIQUE_NAME, HIERARCHY_UNIQUE_NAME, LEVEL_NAME, "
            "LEVEL_UNIQUE_NAME, LEVEL_GUID uuid, LEVEL_CAPTION, LEVEL_NUMBER xsd:unsignedInt, "
            "LEVEL_CARDINALITY xsd:unsignedInt, LEVEL_TYPE xsd:int, DESCRIPTION, CUSTOM_ROLLUP_SETTINGS "
            "xsd:int, "
            "LEVEL_UNIQUE_SETTINGS xsd:int, LEVEL_IS_VISIBLE xsd:boolean, LEVEL_ORDERING_PROPERTY, "
            "LEVEL_DBTYPE xsd:int, LEVEL_MASTER_UNIQUE_NAME, LEVEL_NAME_SQL_COLUMN_NAME, "
            "LEVEL_KEY_SQL_COLUMN_NAME, LEVEL_UNIQUE_NAME_SQL_COLUMN_NAME, LEVEL_ATTRIBUTE_HIERARCHY_NAME, "
            "LEVEL_KEY_CARDINALITY xsd:unsignedShort, LEVEL_ORIGIN xsd:unsignedShort"),
        [](Writer& w) {
            w.line(5, "{Dimension_list}");
            row(w, {{"CATALOG_NAME", "{Database}"},
                    {"CUBE_NAME", "{Olap}"},
                    {"DIMENSION_UNIQUE_NAME", "[Measures]"},
                    {"HIERARCHY_UNIQUE_NAME", "[Measures]"},
                    {"LEVEL_NAME", "MeasuresLevel"},
                    {"LEVEL_UNIQUE_NAME", "[Measures].[MeasuresLevel]"},
                    {"LEVEL_CAPTION", "MeasuresLevel"},
                    {"LEVEL_NUMBER", "0"},
                    {"LEVEL_CARDINALITY", "4"},
                    {"LEVEL_TYPE", "0"},
                    {"DESCRIPTION", kEmpty},
                    {"CUSTOM_ROLLUP_SETTINGS", "0"},
                    {"LEVEL_UNIQUE_SETTINGS", "0"},
                    {"LEVEL_IS_VISIBLE", "true"},
                    {"LEVEL_DBTYPE", "130"},
                    {"LEVEL_ATTRIBUTE_HIERARCHY_NAME", "Measures"},
                    {"LEVEL_KEY_CARDINALITY", "1"},
                    {"LEVEL_ORIGIN", "6"}});
            w.line(5, "");
        });
}

std::string measure_groups_rowset() {
    return rowset_reply(columns("CATALOG_NAME, SCHEMA_NAME, CUBE_NAME, MEASUREGROUP_NAME, DESCRIPTION, "
                                "IS_WRITE_ENABLED xsd:boolean, MEASUREGROUP_CAPTION"),
                        [](Writer& w) {
                            row(w, {{"CATALOG_NAME", "{Database}"},
                                    {"CUBE_NAME", "{Olap}"},
                                    {"MEASUREGROUP_NAME", "measure"},
                                    {"DESCRIPTION", kEmpty},
                                    {"IS_WRITE_ENABLED", "false"},
                                    {"MEASUREGROUP_CAPTION", "measure"}});
                        });
}

// Links the group named measure, the one measure_groups_rowset lists, to [dimension] in one fixed
// row. The columns are built in three steps because the nested DIMENSION_PATH stands between plain
// columns; the row leaves it out, which a minOccurs of 0 allows.
std::string measure_group_dimensions_rowset() {
    std::vector<Column> cols =
        columns("CATALOG_NAME, SCHEMA_NAME, CUBE_NAME, MEASUREGROUP_NAME, "
                "MEASUREGROUP_CARDINALITY, DIMENSION_UNIQUE_NAME, DIMENSION_CARDINALITY, "
                "DIMENSION_IS_VISIBLE xsd:boolean, DIMENSION_IS_FACT_DIMENSION xsd:boolean");
    cols.push_back(nested_column("DIMENSION_PATH", "MeasureGroupDimension"));
    cols.push_back(columns("DIMENSION_GRANULARITY").front());
    return rowset_reply(cols, [](Writer& w) {
        row(w, {{"CATALOG_NAME", "{Database}"},
                {"CUBE_NAME", "{Olap}"},
                {"MEASUREGROUP_NAME", "measure"},
                {"MEASUREGROUP_CARDINALITY", "ONE"},
                {"DIMENSION_UNIQUE_NAME", "[dimension]"},
                {"DIMENSION_CARDINALITY", "MANY"},
                {"DIMENSION_IS_VISIBLE", "true"},
                {"DIMENSION_IS_FACT_DIMENSION", "true"},
                {"DIMENSION_GRANULARITY", "[dimension].[Id]"}});
    });
}

// Here the row element is part of the template and {Row} stands for its content. A fill with
// several members has to close and reopen the row element between them; an empty fill leaves one
// row without fields.
std::string members_rowset() {
    return rowset_reply(
        columns(
            "CATALOG_NAME, SCHEMA_NAME, CUBE_NAME, DIMENSION_UNIQUE_NAME, HIERARCHY_UNIQUE_NAME, "
            "LEVEL_UNIQUE_NAME, LEVEL_NUMBER xsd:unsignedInt, MEMBER_ORDINAL xsd:unsignedInt, MEMBER_NAME, "
            "MEMBER_UNIQUE_NAME, MEMBER_TYPE xsd:int, MEMBER_GUID uuid, MEMBER_CAPTION, "
            "CHILDREN_CARDINALITY xsd:unsignedInt, PARENT_LEVEL xsd:unsignedInt, PARENT_UNIQUE_NAME, "
            "PARENT_COUNT xsd:unsignedInt, DESCRIPTION, EXPRESSION, MEMBER_KEY, "
            "IS_PLACEHOLDERMEMBER xsd:boolean, IS_DATAMEMBER xsd:boolean, SCOPE xsd:int"),
        [](Writer& w) {
            w.line(5, "<row>");
            w.line(6, "{Row}");
            w.line(5, "</row>");
        });
}

// --- data replies ------------------------------------------------------------------------------------------

constexpr std::string_view kMdDataSetNs = "urn:schemas-microsoft-com:xml-analysis:mddataset";
constexpr std::string_view kEngine2003Ns = "http://schemas.microsoft.com/analysisservices/2003/engine";

//! The empty `xs:any` that admits any element of the target namespace.
std::string any_of_target() {
    // The tag is returned without its end, as empty() and sequence_of expect. With processContents
    // set to skip, a validator accepts the matched elements without looking for their
    // declarations.
    return "<xs:any" + attr("namespace", "##targetNamespace") + attr("minOccurs", "0") +
           attr("maxOccurs", "unbounded") + attr("processContents", "skip");
}

//! `xs:sequence` holding `item` alone, an empty-element tag.
void sequence_of(Writer& w, int depth, const std::string& item) {
    w.line(depth, "<xs:sequence>");
    w.empty(depth + 1, item);
    w.line(depth, "</xs:sequence>");
}

//! A repeating `xs:element` `name` whose type admits any element and carries the attribute `attribute`.
void any_element(Writer& w, int depth, std::string_view start, const std::string& attribute) {
    // Both start and attribute come unfinished: this function adds the bracket to start, and
    // empty() ends attribute. The attribute is written after the sequence, the order XML Schema
    // demands inside a complexType.
    w.line(depth, std::string(start) + ">");
    w.line(depth + 1, "<xs:complexType>");
    sequence_of(w, depth + 2, any_of_target());
    w.empty(depth + 2, attribute);
    w.line(depth + 1, "</xs:complexType>");
    w.line(depth, "</xs:element>");
}

//! The MDDataSet schema of the XML for Analysis protocol, inline at depth 5, written with the prefix xs.
void mddataset_schema(Writer& w) {
    const auto member_element = "<xs:element" + attr("name", "Member") + attr("type", "MemberType") +
                                attr("minOccurs", "0") + attr("maxOccurs", "unbounded");
    // The default namespace and targetNamespace are equal here, so unprefixed references such as
    // MemberType resolve to the types declared below. XML Schema allows references to types
    // declared later, so the order of the type blocks is free.
    w.line(5, "<xs:schema" + attr("xmlns", kMdDataSetNs) + attr("xmlns:xs", kXsdNs) + attr("xmlns:msxmla", kMsxmlaNs) +
                  attr("targetNamespace", kMdDataSetNs) + attr("elementFormDefault", "qualified") + ">");
    w.line(6, "<!-- The schema is defined in the publicly available documentation for MSXLA (Microsoft Extension to "
              "XMLA Schema)-->");
    // An import has to stand before the type declarations in an XML Schema. It gives no location,
    // so a reader must know the msxmla schema by its namespace.
    w.empty(6, "<xs:import" + attr("namespace", kMsxmlaNs));

    w.line(6, "<xs:complexType" + attr("name", "MemberType") + ">");
    sequence_of(w, 7, any_of_target());
    w.empty(7, "<xs:attribute" + attr("name", "Hierarchy") + attr("type", "xs:string"));
    w.line(6, "</xs:complexType>");

    w.line(6, "<xs:complexType" + attr("name", "PropType") + ">");
    sequence_of(w, 7, "<xs:element" + attr("name", "Default") + attr("minOccurs", "0"));
    w.empty(7, "<xs:attribute" + attr("name", "name") + attr("type", "xs:string") + attr("use", "required"));
    w.empty(7, "<xs:attribute" + attr("name", "type") + attr("type", "xs:QName"));
    w.line(6, "</xs:complexType>");

    w.line(6, "<xs:complexType" + attr("name", "TupleType") + ">");
    sequence_of(w, 7, member_element);
    w.line(6, "</xs:complexType>");

    w.line(6, "<xs:complexType" + attr("name", "MembersType") + ">");
    sequence_of(w, 7, member_element);
    w.empty(7, "<xs:attribute" + attr("name", "Hierarchy") + attr("type", "xs:string") + attr("use", "required"));
    w.line(6, "</xs:complexType>");

    w.line(6, "<xs:complexType" + attr("name", "TuplesType") + ">");
    sequence_of(w, 7, "<xs:element" + attr("name", "Tuple") + attr("type", "TupleType") + attr("minOccurs", "0") +
                          attr("maxOccurs", "unbounded"));
    w.line(6, "</xs:complexType>");

    // Makes the sets recursive: the group SetType may hold a Union whose content is SetType again,
    // or a CrossProduct of SetListType, which also contains SetType. The minOccurs of 0 lets the
    // nesting end.
    const auto set_group = "<xs:group" + attr("ref", "SetType") + attr("minOccurs", "0") + attr("maxOccurs", "unbounded");
    w.line(6, "<xs:group" + attr("name", "SetType") + ">");
    w.line(7, "<xs:choice>");
    w.empty(8, "<xs:element" + attr("name", "Members") + attr("type", "MembersType"));
    w.empty(8, "<xs:element" + attr("name", "Tuples") + attr("type", "TuplesType"));
    w.empty(8, "<xs:element" + attr("name", "CrossProduct") + attr("type", "SetListType"));
    w.empty(8, "<xs:element" + attr("ref", "msxmla:NormTupleSet"));
    w.line(8, "<xs:element" + attr("name", "Union") + ">");
    w.line(9, "<xs:complexType>");
    w.empty(10, set_group);
    w.line(9, "</xs:complexType>");
    w.line(8, "</xs:element>");
    w.line(7, "</xs:choice>");
    w.line(6, "</xs:group>");

    w.line(6, "<xs:complexType" + attr("name", "SetListType") + ">");
    w.empty(7, set_group);
    w.empty(7, "<xs:attribute" + attr("name", "Size") + attr("type", "xs:unsignedInt"));
    w.line(6, "</xs:complexType>");

    w.line(6, "<xs:complexType" + attr("name", "OlapInfo") + ">");
    w.line(7, "<xs:sequence>");
    w.line(8, "<xs:element" + attr("name", "CubeInfo") + ">");
    w.line(9, "<xs:complexType>");
    w.line(10, "<xs:sequence>");
    w.line(11, "<xs:element" + attr("name", "Cube") + attr("maxOccurs", "unbounded") + ">");
    w.line(12, "<xs:complexType>");
    w.line(13, "<xs:sequence>");
    w.empty(14, "<xs:element" + attr("name", "CubeName") + attr("type", "xs:string"));
    w.empty(14, "<xs:element" + attr("name", "LastDataUpdate") + attr("minOccurs", "0") + attr("type", "xs:dateTime"));
    w.empty(14,
            "<xs:element" + attr("name", "LastSchemaUpdate") + attr("minOccurs", "0") + attr("type", "xs:dateTime"));
    w.line(13, "</xs:sequence>");
    w.line(12, "</xs:complexType>");
    w.line(11, "</xs:element>");
    w.line(10, "</xs:sequence>");
    w.line(9, "</xs:complexType>");
    w.line(8, "</xs:element>");
    w.line(8, "<xs:element" + attr("name", "AxesInfo") + ">");
    w.line(9, "<xs:complexType>");
    w.line(10, "<xs:sequence>");
    w.line(11, "<xs:element" + attr("name", "AxisInfo") + attr("maxOccurs", "unbounded") + ">");
    w.line(12, "<xs:complexType>");
    w.line(13, "<xs:sequence>");
    any_element(w, 14,
                "<xs:element" + attr("name", "HierarchyInfo") + attr("minOccurs", "0") + attr("maxOccurs", "unbounded"),
                "<xs:attribute" + attr("name", "name") + attr("type", "xs:string") + attr("use", "required"));
    w.line(13, "</xs:sequence>");
    w.empty(13, "<xs:attribute" + attr("name", "name") + attr("type", "xs:string"));
    w.line(12, "</xs:complexType>");
    w.line(11, "</xs:element>");
    w.line(10, "</xs:sequence>");
    w.line(9, "</xs:complexType>");
    w.line(8, "</xs:element>");
    w.line(8, "<xs:element" + attr("name", "CellInfo") + ">");
    w.line(9, "<xs:complexType>");
    w.line(10, "<xs:choice" + attr("minOccurs", "0") + attr("maxOccurs", "unbounded") + ">");
    w.empty(11, any_of_target());
    w.line(10, "</xs:choice>");
    w.line(9, "</xs:complexType>");
    w.line(8, "</xs:element>");
    w.line(7, "</xs:sequence>");
    w.line(6, "</xs:complexType>");

    w.line(6, "<xs:complexType" + attr("name", "Axes") + ">");
    w.line(7, "<xs:sequence>");
    w.line(8, "<xs:element" + attr("name", "Axis") + attr("maxOccurs", "unbounded") + ">");
    w.line(9, "<xs:complexType>");
    w.empty(10, set_group);
    w.empty(10, "<xs:attribute" + attr("name", "name") + attr("type", "xs:string"));
    w.line(9, "</xs:complexType>");
    w.line(8, "</xs:element>");
    w.line(7, "</xs:sequence>");
    w.line(6, "</xs:complexType>");

    w.line(6, "<xs:complexType" + attr("name", "CellData") + ">");
    w.line(7, "<xs:sequence>");
    // Cell may be absent, so an empty result is valid, while each cell that is present must carry
    // its CellOrdinal, the number that ties it to a position on the axes.
    any_element(w, 8,
                "<xs:element" + attr("name", "Cell") + attr("minOccurs", "0") + attr("maxOccurs", "unbounded"),
                "<xs:attribute" + attr("name", "CellOrdinal") + attr("type", "xs:unsignedInt") +
                    attr("use", "required"));
    w.line(7, "</xs:sequence>");
    w.line(6, "</xs:complexType>");

    w.line(6, "<xs:element" + attr("name", "root") + ">");
    w.line(7, "<xs:complexType>");
    w.line(8, "<xs:sequence>");
    // Admits the schema element itself, which stands as the first child of root in this reply. Its
    // namespace is the XML Schema one, hence the separate entry before the three dataset parts.
    w.empty(9, "<xs:any" + attr("namespace", kXsdNs) + attr("processContents", "strict") + attr("minOccurs", "0"));
    w.empty(9, "<xs:element" + attr("name", "OlapInfo") + attr("type", "OlapInfo") + attr("minOccurs", "0"));
    w.empty(9, "<xs:element" + attr("name", "Axes") + attr("type", "Axes") + attr("minOccurs", "0"));
    w.empty(9, "<xs:element" + attr("name", "CellData") + attr("type", "CellData") + attr("minOccurs", "0"));
    w.line(8, "</xs:sequence>");
    w.line(7, "</xs:complexType>");
    w.line(6, "</xs:element>");
    w.line(5, "</xs:schema>");
}

//! The reply to an MDX statement: the schema, then OlapInfo, Axes and CellData around their placeholders.
std::string dataset_reply() {
    // A complete dataset frame with placeholders for the axes, the slicer and the cells. It always
    // provides two axes and a slicer; a statement with fewer needs empty fills for the unused
    // places, because fill_template copies a placeholder with no fill into the reply.
    Writer w;
    open_execute(w, false);
    w.line(4, "<root" + attr("xmlns", kMdDataSetNs) + attr("xmlns:xsi", kXsiNs) + attr("xmlns:xsd", kXsdNs) +
                  attr("xmlns:msxmla", kMsxmlaNs) + ">");
    mddataset_schema(w);
    w.line(5, "<OlapInfo>");
    w.line(6, "<CubeInfo>");
    w.line(7, "<Cube>");
    w.line(8, "<CubeName>{Olap}</CubeName>");
    w.line(8, "<LastDataUpdate" + attr("xmlns", kEngine2003Ns) + ">2022-09-11T13:55:44.65</LastDataUpdate>");
    w.line(8, "<LastSchemaUpdate" + attr("xmlns", kEngine2003Ns) + ">2022-09-11T13:55:44.213333</LastSchemaUpdate>");
    w.line(7, "</Cube>");
    w.line(6, "</CubeInfo>");
    w.line(6, "<AxesInfo>");
    // Each axis has two placeholders, one here for its description and one under Axes for its
    // members, such as {OlapInfoAxis0} and {Axis0}. Both have to be filled from the same axis, or
    // the hierarchies announced would not match the tuples.
    w.line(8, "{OlapInfoAxis0}");
    w.line(8, "{OlapInfoAxis1}");
    w.line(8, "{OlapInfoSlicerAxis}", "\t\t\t\t\t\t\t");
    w.line(6, "</AxesInfo>");
    w.line(6, "<CellInfo>");
    w.line(7, "{CellInfo}", "\t");
    w.line(6, "</CellInfo>");
    w.line(5, "</OlapInfo>");
    w.line(5, "<Axes>");
    w.line(6, "{Axis0}");
    w.line(6, "{Axis1}");
    w.line(6, "{AxesSlicer}");
    w.line(5, "</Axes>");
    w.line(5, "<CellData>");
    w.line(6, "{Cells}");
    w.line(5, "</CellData>");
    w.line(4, "</root>");
    close_execute(w);
    return w.take();
}

//! The reply to a DRILLTHROUGH statement: the rowset frame cut down to the root element and the row type.
std::string drillthrough_rowset() {
    // Writes its own short schema instead of calling schema(), since the columns here are a
    // placeholder and not a fixed list. The types uuid and xmlDocument are not declared in it, so
    // declarations put in for {SchemaRows} have to use types such as xsd:string.
    Writer w;
    open_execute(w, false);
    w.line(4, rowset_root_tag());
    w.line(5, "<xsd:schema" + attr("xmlns:sql", "urn:schemas-microsoft-com:xml-sql") +
                  attr("targetNamespace", "urn:schemas-microsoft-com:xml-analysis:rowset") +
                  attr("elementFormDefault", "qualified") + ">");
    w.line(6, "<xsd:element" + attr("name", "root") + ">");
    w.line(7, "<xsd:complexType>");
    w.line(8, "<xsd:sequence" + attr("minOccurs", "0") + attr("maxOccurs", "unbounded") + ">");
    w.empty(9, "<xsd:element" + attr("name", "row") + attr("type", "row"));
    w.line(8, "</xsd:sequence>");
    w.line(7, "</xsd:complexType>");
    w.line(6, "</xsd:element>");
    w.line(6, "<xsd:complexType" + attr("name", "row") + ">");
    w.line(7, "<xsd:sequence>");
    // The fields in {Rows} have to follow the order of the declarations filled in here, since both
    // meet in the sequence of the row type.
    w.line(8, "{SchemaRows}");
    w.line(7, "</xsd:sequence>");
    w.line(6, "</xsd:complexType>");
    w.line(5, "</xsd:schema>");
    w.line(5, "{Rows}");
    w.line(4, "</root>");
    close_execute(w);
    return w.take();
}

// Builds every template in one go. The numbers are the keys that xml_template looks up, with gaps
// between them, so an entry cannot be renumbered without changing whoever asks for it. Replies
// without placeholders are finished text; the others keep theirs until fill_template runs.
std::map<int, std::string> build_templates() {
    std::map<int, std::string> t;
    t[0] = property_rowset({"DbpropMsmdOptimizeResponse", "DbpropMsmdSubqueries"});
    t[1] = empty_execute(false);
    t[2] = empty_execute(true);
    t[3] = property_rowset({"Catalog"});
    t[4] = property_rowset({"ProviderVersion", "ServerName", "MdpropMdxDrillFunctions", "MdpropMdxSubqueries",
                            "MdpropMdxNamedSets", "MdpropMdxDdlExtensions"});
    t[5] = schema_rowsets_reply();
    t[6] = catalogs_rowset();
    t[7] = cubes_rowset();
    t[8] = tables_rowset();
    t[17] = cell_properties_rowset();
    t[23] = measures_rowset();
    t[25] = sets_rowset();
    t[26] = kpis_rowset();
    t[28] = dimensions_rowset();
    t[29] = hierarchies_rowset();
    t[30] = levels_rowset();
    t[31] = measure_groups_rowset();
    t[32] = measure_group_dimensions_rowset();
    t[34] = literals_reply();
    // Copies template 1, so that line has to run first: the map's index operator would otherwise
    // insert an empty text under 1 and copy that without an error.
    t[35] = t[1];
    t[69] = dataset_reply();
    t[70] = members_rowset();
    t[71] = t[1];
    t[72] = error_reply();
    t[74] = schema_rowsets_reply("MDSCHEMA_HIERARCHIES");
    t[75] = schema_rowsets_reply("MDSCHEMA_MEASURES");
    t[77] = property_rowset({"DbpropMsmdSubqueries"});
    t[78] = property_rowset({"DbpropMsmdOptimizeResponse"});
    t[79] = property_rowset({});
    t[80] = property_rowset({"ServerName"});
    t[81] = property_rowset({"ProviderVersion"});
    t[82] = property_rowset({"MdpropMdxDdlExtensions"});
    t[83] = property_rowset({"MdpropMdxSubqueries"});
    t[84] = property_rowset({"MdpropMdxDrillFunctions"});
    t[85] = property_rowset({"MdpropMdxNamedSets"});
    t[86] = drillthrough_rowset();
    return t;
}

} // namespace

// The table is built on the first call, and the language guarantees that concurrent first calls
// wait for one build. If the build throws, nothing is kept and the next call tries again. Later
// calls return the same constant map, so references into it stay valid until the program shuts
// down.
const std::map<int, std::string>& TEMPLATES() {
    static const std::map<int, std::string> templates = build_templates();
    return templates;
}

// Returns a reference into the shared table, not a copy. It uses find because a constant map has
// no index operator and a missing number has to be reported: 9, for example, has no entry and
// throws.
const std::string& xml_template(int number) {
    const auto& t = TEMPLATES();
    const auto it = t.find(number);
    if (it == t.end())
        throw std::out_of_range("no reply template " + std::to_string(number));
    return it->second;
}

// Replaces placeholders in a single pass from left to right. Filled-in text is never scanned
// again, so a value that happens to contain {Olap} stays as it is. With {Olap} filled by Sales,
// "a{Olap}b" goes like this: the brace is at 1, "a" is copied, then Sales, pos becomes 7, and the
// rest, "b", is added after the loop.
std::string fill_template(std::string_view text, const std::vector<TemplateFill>& fills) {
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t brace = text.find('{', pos);
        if (brace == std::string_view::npos)
            break;
        out.append(text.substr(pos, brace - pos));
        const TemplateFill* hit = nullptr;
        // The first match in list order wins, so a key that is the beginning of another has to
        // come after it; keys that include the closing brace, such as {Database} and
        // {DatabaseList}, cannot clash. Near the end of the text substr returns what is left, so a
        // cut-off placeholder does not match. Keys begin with the brace and must not be empty,
        // since an empty one would match without moving pos.
        for (const auto& f : fills)
            if (text.substr(brace, f.first.size()) == f.first) {
                hit = &f;
                break;
            }
        if (hit) {
            out.append(hit->second);
            pos = brace + hit->first.size();
        } else {
            // No key fits, so the brace is ordinary text and only it is consumed; scanning goes on
            // right behind it. This keeps the counts in the uuid pattern intact, and leaves an
            // unfilled placeholder visible in the reply.
            out += '{';
            pos = brace + 1;
        }
    }
    // Adds what follows the last brace, or the whole text when it holds none. Nothing is left if
    // the text ended with a filled placeholder.
    if (pos < text.size())
        out.append(text.substr(pos));
    return out;
}

} // namespace qv
