#pragma once
// An MDDataSet reply read back through its XML: the hierarchies of each axis, the tuples as member ordinals,
// the members of each hierarchy and the cells. A reply that is not well-formed fails the test.
#include <gtest/gtest.h>
#include <pugixml.hpp>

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

} // namespace qv::testing
