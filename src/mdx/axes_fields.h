#pragma once
// The axis description of one MDX statement, as the MDDataSet reply lays it out.
#include <string>
#include <vector>

namespace qv {

// Every list defaults to empty, so a description can name only the lists it fills.
struct AxesFields {
    //! All measure keys of the statement: columns_measures, then rows_measures, then where_measures.
    std::vector<std::string> measures = {};
    std::vector<std::string> columns_measures =
        {}; //!< measure keys of the columns axis ("cell_str" for named sets)
    std::vector<std::string> columns_dimension = {}; //!< level keys of the columns axis
    std::vector<std::string> columns = {}; //!< the columns axis: level keys and "Measures" where they stand
    std::vector<std::string> rows_measures = {}; //!< measure keys of the rows axis ("cChildren" for a search)
    std::vector<std::string> rows_dimension = {}; //!< level keys of the rows axis
    std::vector<std::string> rows = {}; //!< the rows axis: level keys and "Measures" where they stand
    std::vector<std::string> where_measures = {};  //!< measure keys of the slicer
    std::vector<std::string> where_dimension = {}; //!< level keys of the slicer

    bool operator==(const AxesFields&) const = default;
};

} // namespace qv
