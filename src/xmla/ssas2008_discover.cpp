// Discover: the request type picks a fixed capability reply or a schema rowset built from the session-cached
// catalog metadata. Rows are joined from fragments that carry their own line breaks and blanks.
#include "mdx/member_rowset.h"
#include "xmla/request_xml.h"
#include "xmla/ssas2008.h"
#include "xmla/xml_templates.h"

#include <initializer_list>
#include <stdexcept>

namespace qv {

namespace {

//! A value that must be there: every element along `path` must exist (and hold children).
const Value& required(const Value& discover, std::initializer_list<std::string_view> path) {
    const Value* node = &discover;
    for (const auto key : path)
        node = &require_element(*node, key);
    return *node;
}

//! A value that may be missing: any failed lookup along `path` gives the empty text. An element that is
//! there but empty is none.
Value optional(const Value& discover, std::initializer_list<std::string_view> path) {
    const Value* node = &discover;
    for (const auto key : path) {
        node = find_element(*node, key);
        if (!node)
            return "";
    }
    return *node;
}

const Value& catalog_property(const Value& d) {
    return required(d, {"Properties", "PropertyList", "Catalog"});
}
const Value& cube_restriction(const Value& d) {
    return required(d, {"Restrictions", "RestrictionList", "CUBE_NAME"});
}

//! A value the request must give as text.
std::string text_of(const Value& v, std::string_view what) {
    if (!v.is_string())
        throw std::invalid_argument("The " + std::string(what) + " of the request holds no name");
    return v.get<std::string>();
}

//! A field-list element as text: texts as they are, numbers in decimal, none as the empty text.
std::string field_text(const Value& v) {
    if (v.is_string())
        return v.get<std::string>();
    if (v.is_null())
        return "";
    if (v.is_boolean())
        return v.get<bool>() ? "True" : "False";
    return v.dump();
}

//! A rowset reply with its row element, and the lines it stands on, taken out: the same rowset with no row.
std::string without_rows(std::string_view reply) {
    const size_t open = reply.find("<row>");
    const size_t close = reply.find("</row>", open);
    if (open == std::string_view::npos || close == std::string_view::npos)
        throw std::logic_error("the rowset template has no row element");
    const size_t from = reply.rfind('\n', open) + 1; // npos + 1 is 0: the reply's first line
    const size_t line_end = reply.find('\n', close);
    const size_t to = line_end == std::string_view::npos ? reply.size() : line_end + 1;
    return std::string(reply.substr(0, from)) + std::string(reply.substr(to));
}

std::string esc(const Value& v) {
    return SSAS2008::_escaping_xml(field_text(v));
}
std::string esc(const std::string& s) {
    return SSAS2008::_escaping_xml(s);
}

std::string blanks(int n) {
    return std::string(static_cast<size_t>(n), ' ');
}

std::string element(std::string_view name, std::string_view value) {
    return "<" + std::string(name) + ">" + std::string(value) + "</" + std::string(name) + ">";
}

//! Each item on a line of its own: a line break, `indent` blanks, the item.
std::string lines(int indent, const std::vector<std::string>& items) {
    std::string out;
    const std::string pad = "\n" + blanks(indent);
    for (const auto& item : items)
        out += pad + item;
    return out;
}

} // namespace

std::optional<std::string> SSAS2008::discover(const Value& d, const std::string& request_data) {
    const Value& type_value = require_element(d, "RequestType");
    if (!type_value.is_string())
        return std::nullopt;
    const std::string& type = type_value.get_ref<const std::string&>();

    if (type == "DISCOVER_PROPERTIES")
        return discover_properties(d, request_data);
    if (type == "DISCOVER_SCHEMA_ROWSETS") {
        if (request_data.find("MDSCHEMA_HIERARCHIES") != std::string::npos)
            return _get_xml_template(74);
        if (request_data.find("MDSCHEMA_MEASURES") != std::string::npos)
            return _get_xml_template(75);
        return _get_xml_template(5);
    }
    if (type == "DBSCHEMA_CATALOGS")
        return catalogs_rowset();
    if (type == "DISCOVER_LITERALS")
        return _get_xml_template(34);
    if (type == "MDSCHEMA_CUBES")
        return cubes_rowset(d);
    if (type == "MDSCHEMA_DIMENSIONS")
        return dimensions_rowset(d);
    if (type == "MDSCHEMA_HIERARCHIES")
        return hierarchies_rowset(d);
    if (type == "MDSCHEMA_LEVELS")
        return levels_rowset(d);
    if (type == "MDSCHEMA_MEASURES")
        return measures_rowset(d);
    if (type == "MDSCHEMA_MEASUREGROUPS")
        return measure_group_rowset(d, 31);
    if (type == "MDSCHEMA_MEASUREGROUP_DIMENSIONS")
        return measure_group_rowset(d, 32);
    if (type == "MDSCHEMA_SETS")
        return _get_xml_template(25);
    if (type == "MDSCHEMA_KPIS")
        return _get_xml_template(26);
    if (type == "DBSCHEMA_TABLES")
        return tables_rowset(d);
    if (type == "MDSCHEMA_PROPERTIES")
        return _get_xml_template(17);
    if (type == "MDSCHEMA_MEMBERS")
        return members_rowset(d);
    return std::nullopt;
}

std::optional<std::string> SSAS2008::discover_properties(const Value& d, const std::string& request_data) {
    auto has = [&](std::string_view text) { return request_data.find(text) != std::string::npos; };
    if (has("<Value>DbpropMsmdSubqueries</Value>"))
        return _get_xml_template(0);
    if (has("<PropertyName>Catalog</PropertyName>")) {
        const Value* property = &d;
        for (const auto key : {"Properties", "PropertyList", "Catalog"}) {
            property = find_element(*property, key);
            if (!property)
                break;
        }
        std::string name;
        if (property) {
            name = text_of(*property, "Catalog property");
        } else {
            const Value catalogs = get_database_list();
            if (!catalogs.is_array() || catalogs.empty())
                throw std::out_of_range("There is no catalog to report as the current one");
            name = field_text(catalogs.front());
        }
        return fill_template(_get_xml_template(3), {{"{Database}", esc(name)}});
    }
    if (has("<Value>ServerName</Value>"))
        return _get_xml_template(4);
    const std::pair<std::string_view, int> single[] = {
        {"DbpropMsmdSubqueries", 77}, {"DbpropMsmdOptimizeResponse", 78},
        {"DbpropMsmdActivityID", 79}, {"ServerName", 80},
        {"ProviderVersion", 81},      {"MdpropMdxDdlExtensions", 82},
        {"MdpropMdxSubqueries", 83},  {"MdpropMdxDrillFunctions", 84},
        {"MdpropMdxNamedSets", 85}};
    for (const auto& [name, number] : single)
        if (has("<PropertyName>" + std::string(name) + "</PropertyName>"))
            return _get_xml_template(number);
    return std::nullopt;
}

std::string SSAS2008::catalogs_rowset() {
    const std::string pad = "\n" + blanks(20);
    std::string rows;
    for (const auto& c : get_database_list()) {
        rows += lines(20, {"<row>", element("CATALOG_NAME", esc(c)), "<DESCRIPTION/>",
                           element("DATE_MODIFIED", date_modified + "T00:00:00.000001"), "</row>"});
        rows += pad;
    }
    return fill_template(_get_xml_template(6), {{"{DatabaseList}", rows}});
}

std::string SSAS2008::cubes_rowset(const Value& d) {
    catalog = text_of(catalog_property(d), "Catalog property");
    const Value restriction = optional(d, {"Restrictions", "RestrictionList", "CUBE_NAME"});
    const std::string date = date_modified + "T00:00:00.000001";
    const std::string c = esc(*catalog);
    std::string rows;
    for (const auto& cube : get_tables_list(*catalog, restriction)) {
        const std::string e = esc(cube);
        rows += "<row>";
        rows += lines(28, {element("CATALOG_NAME", c), element("CUBE_NAME", e), "<CUBE_TYPE>CUBE</CUBE_TYPE>",
                           element("LAST_SCHEMA_UPDATE", date), element("LAST_DATA_UPDATE", date),
                           "<DESCRIPTION/>", "<IS_DRILLTHROUGH_ENABLED>true</IS_DRILLTHROUGH_ENABLED>",
                           "<IS_LINKABLE>true</IS_LINKABLE>", "<IS_WRITE_ENABLED>false</IS_WRITE_ENABLED>",
                           "<IS_SQL_ENABLED>true</IS_SQL_ENABLED>", element("CUBE_CAPTION", e),
                           "<CUBE_SOURCE>1</CUBE_SOURCE>",
                           "<PREFERRED_QUERY_PATTERNS>0</PREFERRED_QUERY_PATTERNS>"});
        rows += lines(24, {"</row>"});
    }
    return fill_template(_get_xml_template(7), {{"{OlapList}", rows}});
}

std::string SSAS2008::dimensions_rowset(const Value& d) {
    catalog = text_of(catalog_property(d), "Catalog property");
    olap = text_of(cube_restriction(d), "CUBE_NAME restriction");
    const Value& dimensions = get_field_list(*catalog, *olap, "dimension");
    const Value& first = dimensions.at(0);
    return fill_template(
        _get_xml_template(28),
        {{"{Database}", esc(*catalog)}, {"{Olap}", esc(*olap)}, {"{Default_hierarchy}", esc(first.at(0))}});
}

std::string SSAS2008::hierarchies_rowset(const Value& d) {
    catalog = text_of(catalog_property(d), "Catalog property");
    const Value restriction = optional(d, {"Restrictions", "RestrictionList", "CUBE_NAME"});
    const std::string c = esc(*catalog);
    std::string rows;
    for (const auto& cube_value : get_tables_list(*catalog, restriction)) {
        const std::string cube = field_text(cube_value);
        olap = cube;
        const std::string e = esc(cube);
        for (const auto& entry : get_field_list(*catalog, cube, "dimension")) {
            const std::string h = esc(entry.at(0));
            const std::string unique = "[dimension].[" + h + "]";
            rows += lines(32, {"<row>"});
            rows += lines(36, {element("CATALOG_NAME", c),
                               element("CUBE_NAME", e),
                               "<DIMENSION_UNIQUE_NAME>[dimension]</DIMENSION_UNIQUE_NAME>",
                               element("HIERARCHY_NAME", h),
                               element("HIERARCHY_UNIQUE_NAME", unique),
                               element("HIERARCHY_CAPTION", h),
                               "<DIMENSION_TYPE>3</DIMENSION_TYPE>",
                               "<HIERARCHY_CARDINALITY>36</HIERARCHY_CARDINALITY>",
                               element("DEFAULT_MEMBER", unique + ".[All]"),
                               element("ALL_MEMBER", unique + ".[All]"),
                               "<DESCRIPTION/>",
                               "<STRUCTURE>0</STRUCTURE>",
                               "<IS_VIRTUAL>false</IS_VIRTUAL>",
                               "<IS_READWRITE>false</IS_READWRITE>",
                               "<DIMENSION_UNIQUE_SETTINGS>1</DIMENSION_UNIQUE_SETTINGS>",
                               "<DIMENSION_IS_VISIBLE>true</DIMENSION_IS_VISIBLE>",
                               element("HIERARCHY_ORDINAL", field_text(entry.at(2))),
                               "<DIMENSION_IS_SHARED>true</DIMENSION_IS_SHARED>",
                               "<HIERARCHY_IS_VISIBLE>true</HIERARCHY_IS_VISIBLE>",
                               element("HIERARCHY_ORIGIN", truthy(entry.at(4)) ? "1" : "2"),
                               element("HIERARCHY_DISPLAY_FOLDER", esc(entry.at(3))),
                               "<INSTANCE_SELECTION>0</INSTANCE_SELECTION>",
                               "<GROUPING_BEHAVIOR>1</GROUPING_BEHAVIOR>"});
            rows += lines(32, {"</row>"});
            rows += "\n" + blanks(36);
        }
        const Value& first_measure = get_field_list(*catalog, cube, "measure").at(0);
        const std::string measure_name = esc(first_measure.at(0));
        const std::string measure_folder = esc(first_measure.at(3));
        rows += lines(28, {"<row>",
                           element("CATALOG_NAME", c),
                           element("CUBE_NAME", e),
                           "<DIMENSION_UNIQUE_NAME>[Measures]</DIMENSION_UNIQUE_NAME>",
                           "<HIERARCHY_NAME>Measures</HIERARCHY_NAME>",
                           "<HIERARCHY_UNIQUE_NAME>[Measures]</HIERARCHY_UNIQUE_NAME>",
                           "<HIERARCHY_CAPTION>Measures</HIERARCHY_CAPTION>",
                           "<DIMENSION_TYPE>2</DIMENSION_TYPE>",
                           "<HIERARCHY_CARDINALITY>4</HIERARCHY_CARDINALITY>",
                           element("DEFAULT_MEMBER", "[Measures].[" + measure_name + "]"),
                           "<DESCRIPTION/>",
                           "<STRUCTURE>0</STRUCTURE>",
                           "<IS_VIRTUAL>false</IS_VIRTUAL>",
                           "<IS_READWRITE>false</IS_READWRITE>",
                           "<DIMENSION_UNIQUE_SETTINGS>1</DIMENSION_UNIQUE_SETTINGS>",
                           "<DIMENSION_IS_VISIBLE>true</DIMENSION_IS_VISIBLE>",
                           "<HIERARCHY_ORDINAL>1</HIERARCHY_ORDINAL>",
                           "<DIMENSION_IS_SHARED>true</DIMENSION_IS_SHARED>",
                           "<HIERARCHY_IS_VISIBLE>true</HIERARCHY_IS_VISIBLE>",
                           "<HIERARCHY_ORIGIN>6</HIERARCHY_ORIGIN>",
                           element("HIERARCHY_DISPLAY_FOLDER", measure_folder),
                           "<INSTANCE_SELECTION>0</INSTANCE_SELECTION>",
                           "<GROUPING_BEHAVIOR>1</GROUPING_BEHAVIOR>",
                           "</row>"});
        rows += "\n" + blanks(28);
    }
    return fill_template(_get_xml_template(29), {{"{Dimension_list}", rows}});
}

std::string SSAS2008::levels_rowset(const Value& d) {
    catalog = text_of(catalog_property(d), "Catalog property");
    olap = text_of(cube_restriction(d), "CUBE_NAME restriction");
    const std::string c = esc(*catalog);
    const std::string cube = esc(*olap);
    std::string rows;
    for (const auto& entry : get_field_list(*catalog, *olap, "dimension")) {
        const std::string h = esc(entry.at(0));
        const std::string hierarchy = "[dimension].[" + h + "]";
        rows += lines(28, {"<row>",
                           element("CATALOG_NAME", c),
                           element("CUBE_NAME", cube),
                           "<DIMENSION_UNIQUE_NAME>[dimension]</DIMENSION_UNIQUE_NAME>",
                           element("HIERARCHY_UNIQUE_NAME", hierarchy),
                           "<LEVEL_NAME>(All)</LEVEL_NAME>",
                           element("LEVEL_UNIQUE_NAME", hierarchy + ".[(All)]"),
                           "<LEVEL_CAPTION>(All)</LEVEL_CAPTION>",
                           "<LEVEL_NUMBER>0</LEVEL_NUMBER>",
                           "<LEVEL_CARDINALITY>1</LEVEL_CARDINALITY>",
                           "<LEVEL_TYPE>1</LEVEL_TYPE>",
                           "<DESCRIPTION/>",
                           "<CUSTOM_ROLLUP_SETTINGS>0</CUSTOM_ROLLUP_SETTINGS>",
                           "<LEVEL_UNIQUE_SETTINGS>0</LEVEL_UNIQUE_SETTINGS>",
                           "<LEVEL_IS_VISIBLE>true</LEVEL_IS_VISIBLE>",
                           "<LEVEL_ORDERING_PROPERTY>(All)</LEVEL_ORDERING_PROPERTY>",
                           "<LEVEL_DBTYPE>3</LEVEL_DBTYPE>",
                           "<LEVEL_KEY_CARDINALITY>1</LEVEL_KEY_CARDINALITY>",
                           "<LEVEL_ORIGIN>2</LEVEL_ORIGIN>",
                           "</row>"});
        rows += "\n" + blanks(28);
        const bool many_levels = truthy(entry.at(4));
        const std::string cardinality = many_levels ? "1" : "35";
        const std::string level_type = many_levels ? "1" : "0";
        int number = 0;
        for (const auto& level : entry.at(5)) {
            ++number;
            const std::string l = esc(level);
            const std::string column = "( [$" + cube + "].[" + l + "] )";
            rows += blanks(20);
            rows += lines(32, {"<row>",
                               element("CATALOG_NAME", c),
                               element("CUBE_NAME", cube),
                               "<DIMENSION_UNIQUE_NAME>[dimension]</DIMENSION_UNIQUE_NAME>",
                               element("HIERARCHY_UNIQUE_NAME", hierarchy),
                               element("LEVEL_NAME", l),
                               element("LEVEL_UNIQUE_NAME", hierarchy + ".[" + l + "]"),
                               element("LEVEL_CAPTION", l),
                               element("LEVEL_NUMBER", std::to_string(number)),
                               element("LEVEL_CARDINALITY", cardinality),
                               element("LEVEL_TYPE", level_type),
                               "<DESCRIPTION/>",
                               "<CUSTOM_ROLLUP_SETTINGS>0</CUSTOM_ROLLUP_SETTINGS>",
                               "<LEVEL_UNIQUE_SETTINGS>0</LEVEL_UNIQUE_SETTINGS>",
                               "<LEVEL_IS_VISIBLE>true</LEVEL_IS_VISIBLE>",
                               element("LEVEL_ORDERING_PROPERTY", l),
                               "<LEVEL_DBTYPE>130</LEVEL_DBTYPE>",
                               element("LEVEL_NAME_SQL_COLUMN_NAME", "NAME" + column),
                               element("LEVEL_KEY_SQL_COLUMN_NAME", "KEY" + column),
                               element("LEVEL_UNIQUE_NAME_SQL_COLUMN_NAME", "UNIQUENAME" + column),
                               element("LEVEL_ATTRIBUTE_HIERARCHY_NAME", l),
                               "<LEVEL_KEY_CARDINALITY>1</LEVEL_KEY_CARDINALITY>",
                               "<LEVEL_ORIGIN>2</LEVEL_ORIGIN>",
                               "</row>"});
            rows += "\n" + blanks(32);
        }
    }
    return fill_template(_get_xml_template(30),
                         {{"{Database}", c}, {"{Olap}", cube}, {"{Dimension_list}", rows}});
}

std::string SSAS2008::measures_rowset(const Value& d) {
    catalog = text_of(catalog_property(d), "Catalog property");
    const Value restriction = optional(d, {"Restrictions", "RestrictionList", "CUBE_NAME"});
    const std::string c = esc(*catalog);
    std::string rows;
    for (const auto& cube_value : get_tables_list(*catalog, restriction)) {
        const std::string cube = field_text(cube_value);
        olap = cube;
        const std::string e = esc(cube);
        for (const auto& entry : get_field_list(*catalog, cube, "measure")) {
            const std::string n = esc(entry.at(0));
            rows += lines(24, {"<row>"});
            rows += lines(
                28, {element("CATALOG_NAME", c), element("CUBE_NAME", e), element("MEASURE_NAME", n),
                     element("MEASURE_UNIQUE_NAME", "[Measures].[" + n + "]"), element("MEASURE_CAPTION", n),
                     "<MEASURE_AGGREGATOR>1</MEASURE_AGGREGATOR>", "<DATA_TYPE>5</DATA_TYPE>",
                     "<NUMERIC_PRECISION>16</NUMERIC_PRECISION>", "<NUMERIC_SCALE>-1</NUMERIC_SCALE>",
                     "<DESCRIPTION/>", "<MEASURE_IS_VISIBLE>true</MEASURE_IS_VISIBLE>",
                     element("MEASURE_NAME_SQL_COLUMN_NAME", n), element("MEASURE_UNQUALIFIED_CAPTION", n),
                     "<MEASUREGROUP_NAME>measure</MEASUREGROUP_NAME>",
                     element("MEASURE_DISPLAY_FOLDER", esc(entry.at(3))), "<DEFAULT_FORMAT_STRING/>"});
            rows += lines(24, {"</row>"});
            rows += "\n" + blanks(28);
        }
    }
    return fill_template(_get_xml_template(23), {{"{Dimension_list}", rows}});
}

std::string SSAS2008::measure_group_rowset(const Value& d, int template_number) {
    catalog = text_of(catalog_property(d), "Catalog property");
    olap = text_of(cube_restriction(d), "CUBE_NAME restriction");
    return fill_template(_get_xml_template(template_number),
                         {{"{Database}", esc(*catalog)}, {"{Olap}", esc(*olap)}});
}

std::string SSAS2008::tables_rowset(const Value& d) {
    catalog = text_of(catalog_property(d), "Catalog property");
    const std::string c = esc(*catalog);
    const std::string date = date_modified + "T00:00:00.000001";
    auto row = [&](const std::string& schema, const std::string& name, std::string_view type,
                   std::string_view olap_type) {
        return blanks(16) + "<row>" +
               lines(20, {element("TABLE_CATALOG", c), element("TABLE_SCHEMA", schema),
                          element("TABLE_NAME", name), element("TABLE_TYPE", type), "<DESCRIPTION/>",
                          element("DATE_CREATED", date), element("DATE_MODIFIED", date),
                          element("TABLE_OLAP_TYPE", olap_type)}) +
               "\n" + blanks(16) + "</row>";
    };
    std::string rows;
    for (const auto& cube_value : get_tables_list(*catalog)) {
        const std::string cube = field_text(cube_value);
        olap = cube;
        const std::string e = esc(cube);
        rows += "\n" + row("$" + e, e + "MG", "SYSTEM TABLE", "MEASURE_GROUP");
        rows += "\n" + row("$" + e, "$" + e, "TABLE", "CUBE_DIMENSION");
        rows += "\n" + row(e, e, "SYSTEM TABLE", "MEASURE_GROUP");
        rows += "\n" + row(e, "$" + e, "TABLE", "CUBE_DIMENSION");
        rows += "\n" + blanks(20);
    }
    return fill_template(_get_xml_template(8), {{"{OlapList}", rows}});
}

std::optional<std::string> SSAS2008::members_rowset(const Value& d) {
    // All three are read before the cube loads: a missing restriction is reported as such, whatever the cube.
    catalog = text_of(catalog_property(d), "Catalog property");
    olap = text_of(cube_restriction(d), "CUBE_NAME restriction");
    const std::string member =
        text_of(required(d, {"Restrictions", "RestrictionList", "MEMBER_UNIQUE_NAME"}), "MEMBER_UNIQUE_NAME restriction");
    const CubeModel& cube = load_cube_definition(*catalog, *olap);
    const auto row = mdx::member_rowset_row(cube.definition(), *catalog, *olap, member);
    return row ? fill_template(_get_xml_template(70), {{"{Row}", *row}}) : without_rows(_get_xml_template(70));
}

} // namespace qv
