#pragma once
// Generated cube scripts shaped like a large real cube: one fact source with a fifth of the fields as
// measures, dimension sources of 50 fields in hierarchies of five levels joined from the fact source, and a
// tenth of the fields as calculated fields that name two measures each.
#include <fmt/format.h>

#include <iterator>
#include <string>

namespace qv::bench {

inline std::string make_script(int fields) {
    const int measures = fields / 5, calculated = fields / 10, dimensions = fields - measures - calculated;
    const int per_source = 50, sources = (dimensions + per_source - 1) / per_source;
    std::string s = "--olap_cube\n";
    for (int c = 0; c < calculated; ++c) {
        if (c % 50 == 0)
            fmt::format_to(std::back_inserter(s), "--olap_calculated_fields Ratios {}\n", c / 50);
        fmt::format_to(std::back_inserter(s),
                       "{}m_{} / NULLIF(m_{}, 0) AS ratio_{} --translation=`Ratio {}` --format=`0.0%`\n",
                       c % 50 ? ", " : "  ", (c * 7) % measures, (c * 13 + 1) % measures, c, c);
    }
    s += "--olap_source Facts\nSELECT\n--olap_measures\n";
    for (int m = 0; m < measures; ++m)
        fmt::format_to(std::back_inserter(s),
                       "{}sum(f.v_{}) AS m_{} --translation=`Measure {}` --format=`#,##0`\n", m ? ", " : "  ",
                       m, m, m);
    s += "FROM facts f\n";
    for (int d = 0; d < sources; ++d)
        fmt::format_to(std::back_inserter(s), "LEFT JOIN dim_{} d{} ON d{}.id = f.d{}_id\n", d, d, d, d);
    int field = 0;
    for (int d = 0; d < sources; ++d) {
        fmt::format_to(std::back_inserter(s), "--olap_source Dimension {}\nSELECT\n--olap_dimensions\n", d);
        for (int i = 0; i < per_source && field < dimensions; ++i, ++field)
            fmt::format_to(std::back_inserter(s),
                           "{}d{}.a_{} AS dim{}_a{} --translation=`Attribute {}` --hierarchy=`H {}`\n",
                           i ? ", " : "  ", d, field, d, field, field, field / 5);
        fmt::format_to(std::back_inserter(s), "FROM dim_{} d{}\n", d, d);
    }
    return s;
}

} // namespace qv::bench
