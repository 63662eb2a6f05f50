#pragma once
// Cube scripts that the connector tests store in olap_definition, with the field lists they give alice.
#include <string>

namespace qv::testing {

//! A cube over `schema`.facts: the dimension `dimension` and the measure `amount`.
inline std::string cube_script(const std::string& schema, const std::string& dimension) {
    return "--olap_source Regions\nSELECT\n--olap_dimensions\n  " + dimension + " AS " + dimension +
           "\nFROM " + schema +
           ".facts\n--olap_source Facts\nSELECT\n--olap_measures\n  sum(amount) AS amount\nFROM " + schema +
           ".facts\n";
}
inline std::string field_list_json(const std::string& dimension) {
    return R"({"calculated_field": [], "measure": [["amount", "", 1, "Facts", false, ["amount"]]],)"
           R"( "dimension": [[")" +
           dimension + R"(", "", 0, "Regions", false, [")" + dimension + R"("]]]})";
}
//! Only the group "managers" may open it.
inline std::string restricted_script(const std::string& schema) {
    return cube_script(schema, "region") +
           "--olap_user_role\n--olap_user_groups managers\n--olap_calculated_fields_visible all\n"
           "--olap_measures_visible all\n--olap_dimensions_visible all\n--olap_access_filters\n";
}
//! Dimensions only: the field list refuses it.
inline std::string no_measure_script(const std::string& schema) {
    return "--olap_source Regions\nSELECT\n--olap_dimensions\n  region AS region\nFROM " + schema +
           ".facts\n";
}

} // namespace qv::testing
