#pragma once
// An MDDataSet reply read back through its XML: the hierarchies of each axis, the tuples as member ordinals,
// the members of each hierarchy and the cells. A reply that is not well-formed fails the test.
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <map>
#include <string>
#include <vector>

namespace qv::testing {

struct DataSetReader {
    explicit DataSetReader(const std::string& text) {
        const auto ok = doc.load_string(text.c_str());
        EXPECT_TRUE(ok) << ok.description() << "\n" << text;
    }
    pugi::xml_node root() const {
        return doc.child("soap:Envelope").child("soap:Body").child("ExecuteResponse").child("return").child("root");
    }
    pugi::xml_node axis(const std::string& name) const {
        return root().child("Axes").find_child_by_attribute("Axis", "name", name.c_str());
    }
    //! "ordinal=value" or "ordinal=value|format" per cell.
    std::vector<std::string> cells() const {
        std::vector<std::string> out;
        for (auto cell : root().child("CellData").children("Cell")) {
            std::string c = std::string(cell.attribute("CellOrdinal").value()) + "=" + cell.child_value("Value");
            if (cell.child("FormatString"))
                c += std::string("|") + cell.child_value("FormatString");
            out.push_back(c);
        }
        return out;
    }
    //! The member ordinals of each tuple of an axis.
    std::vector<std::vector<int>> tuples(const std::string& name) const {
        std::vector<std::vector<int>> out;
        for (auto tuple : axis(name).child("NormTupleSet").child("NormTuples").children("NormTuple")) {
            out.emplace_back();
            for (auto ref : tuple.children("MemberRef"))
                out.back().push_back(std::stoi(ref.child_value("MemberOrdinal")));
        }
        return out;
    }
    //! The value of child `field` ("UName", "Caption", ...) of each member, per Members element of an axis.
    std::vector<std::vector<std::string>> members(const std::string& name, const char* field = "UName") const {
        std::vector<std::vector<std::string>> out;
        for (auto list : axis(name).child("NormTupleSet").child("MembersLookup").children("Members")) {
            out.emplace_back();
            for (auto m : list.children("Member"))
                out.back().push_back(m.child_value(field));
        }
        return out;
    }
    //! The hierarchies an AxisInfo describes, in order.
    std::vector<std::string> info(const std::string& name) const {
        std::vector<std::string> out;
        const auto axis_info =
            root().child("OlapInfo").child("AxesInfo").find_child_by_attribute("AxisInfo", "name", name.c_str());
        for (auto h : axis_info.children("HierarchyInfo"))
            out.push_back(h.attribute("name").value());
        return out;
    }
    pugi::xml_document doc;
};

//! Every cell of a reply keyed "row|column", each side the captions of its tuple's members joined by "/"
//! (empty for an axis the reply lacks), with the cell's value as a number.
inline std::map<std::string, double> pivot(const std::string& reply) {
    const DataSetReader r(reply);
    auto captions = [&](const std::string& axis) {
        const auto members = r.members(axis, "Caption");
        std::vector<std::string> out;
        for (const auto& tuple : r.tuples(axis)) {
            std::string caption;
            for (size_t k = 0; k < tuple.size(); ++k)
                caption += (k ? "/" : "") + members.at(k).at(static_cast<size_t>(tuple[k]));
            out.push_back(caption);
        }
        if (out.empty()) out.emplace_back();
        return out;
    };
    const auto columns = captions("Axis0");
    const auto rows = captions("Axis1");
    std::map<std::string, double> out;
    for (auto cell : r.root().child("CellData").children("Cell")) {
        const size_t ordinal = cell.attribute("CellOrdinal").as_ullong();
        out[rows.at(ordinal / columns.size()) + "|" + columns.at(ordinal % columns.size())] =
            std::stod(cell.child_value("Value"));
    }
    return out;
}

} // namespace qv::testing
