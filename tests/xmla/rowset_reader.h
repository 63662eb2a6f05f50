#pragma once
// The rows of a rowset reply (a drill-through's detail rows) read back through its XML, and the rows of SQL
// on the test PostgreSQL in the same form, so the two compare.
#include "common/test_servers.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace qv::testing {

using Rows = std::vector<std::vector<std::string>>;

//! A number in one form whatever wrote it (1800.00, 1800.0 and 1800 are one value); other texts unchanged.
inline std::string normalized(const std::string& text) {
    char* end = nullptr;
    const double d = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0') return text;
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.10g", d);
    return buffer;
}

//! The rows of a rowset reply, each its cells' texts in order ("-" for a cell left out), sorted; the
//! schema's field names go to `fields`.
inline Rows rowset_rows(const std::string& reply, std::vector<std::string>* fields = nullptr) {
    pugi::xml_document doc;
    EXPECT_TRUE(doc.load_string(reply.c_str())) << reply;
    const auto root =
        doc.select_node("//*[local-name()='root' and namespace-uri()='urn:schemas-microsoft-com:xml-analysis:rowset']")
            .node();
    EXPECT_TRUE(root) << reply;
    std::vector<std::string> names;
    for (const auto& n :
         root.select_nodes(".//*[local-name()='complexType' and @name='row']//*[local-name()='element']")) {
        names.push_back(n.node().attribute("name").value());
        if (fields) fields->push_back(n.node().attribute("sql:field").value());
    }
    Rows rows;
    for (const auto& r : root.select_nodes("./*[local-name()='row']")) {
        std::vector<std::string> row;
        auto cell = r.node().first_child();
        for (const std::string& name : names) {
            if (cell && name == cell.name()) {
                row.push_back(normalized(cell.child_value()));
                cell = cell.next_sibling();
            } else {
                row.push_back("-");
            }
        }
        EXPECT_FALSE(cell) << "a cell outside the schema's order";
        rows.push_back(std::move(row));
    }
    std::sort(rows.begin(), rows.end());
    return rows;
}

inline Rows sql_rows(const std::string& sql, const std::string& database) {
    Rows rows;
    for (const auto& r : pg_rows(sql, database)) {
        std::vector<std::string> row;
        for (const auto& cell : r) row.push_back(cell ? normalized(*cell) : "-");
        rows.push_back(std::move(row));
    }
    std::sort(rows.begin(), rows.end());
    return rows;
}

} // namespace qv::testing
