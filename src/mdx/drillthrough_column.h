#pragma once
// One output column of a drill-through query, as the detail query makes it and the rowset reply shows it.
#include <string>

namespace qv {

struct DrillthroughColumn {
    std::string name;     //!< the column's caption: always a level key
    bool numeric = false; //!< a measure or calculated field (values written as doubles); false for a dimension

    bool operator==(const DrillthroughColumn&) const = default;
};

} // namespace qv
