#pragma once
// A small cube for the reply writer's tests, read from its cube script as the definition store reads it,
// and result tables written cell by cell as a connector would hand them over.
#include "common/result_table.h"
#include "common/value.h"
#include "definitions/cube_model.h"
#include "definitions/db_methods.h"
#include "render/mddataset.h"

#include <initializer_list>
#include <string>
#include <vector>

namespace qv::testing {

// Measures Amount (formatted), Qty (no format) and "R&D <x>" (a name and a format that need escaping);
// the hierarchy Geo (Region, City), the single-level hierarchies Shop and "R&D <Kind>".
inline const char* kRenderCubeScript = R"(--olap_source Facts
SELECT
--olap_measures
  sum(f.amount) AS amount --translation=`Amount` --format=`#,##0.00`
, sum(f.qty) AS qty --translation=`Qty`
, sum(f.x) AS odd --translation=`R&D <x>` --format=`"a"&<b>`
FROM facts f
LEFT JOIN geo g ON g.id = f.geo_id
LEFT JOIN shop s ON s.id = f.shop_id

--olap_source Geo
SELECT
--olap_dimensions
  g.region AS region --translation=`Region` --hierarchy=`Geo`
, g.city AS city --translation=`City` --hierarchy=`Geo`
FROM geo g

--olap_source Shop
SELECT
--olap_dimensions
  s.shop AS shop --translation=`Shop`
, s.kind AS kind --translation=`R&D <Kind>`
, s.sales_region AS sales_region --translation=`SalesRegion`
FROM shop s
)";

inline const CubeModel& render_cube() {
    static const CubeModel cube(DB_METHODS().get_cube_definition(kRenderCubeScript, "tester", Value::array()));
    return cube;
}

//! The dimension hierarchies of the cube's field list and the name of its first measure.
struct RenderFields {
    std::vector<render::FieldListHierarchy> dimensions;
    std::string first_measure;
};

inline const RenderFields& render_fields() {
    static const RenderFields fields = [] {
        RenderFields f;
        const Value list = DB_METHODS().get_field_list(render_cube().definition());
        f.dimensions = render::field_list_hierarchies(list["dimension"]);
        f.first_measure = list["measure"][0][0].get<std::string>();
        return f;
    }();
    return fields;
}

//! A result table with the given columns (all text unless named in `numeric`) and rows of values (none is
//! SQL NULL; numbers and texts as given).
inline ResultTable result(const std::vector<std::string>& names, const std::vector<std::vector<Value>>& rows,
                          const std::vector<ColumnType>& types = {}) {
    ResultTable t;
    std::vector<ResultColumn> columns;
    for (size_t i = 0; i < names.size(); ++i)
        columns.push_back({names[i], i < types.size() ? types[i] : ColumnType::Text});
    t.begin(columns);
    for (const auto& row : rows) {
        std::vector<Cell> cells;
        for (const auto& v : row) {
            if (v.is_null())
                cells.push_back(Cell::null());
            else if (v.is_string())
                cells.push_back(Cell::text(v.get_ref<const std::string&>()));
            else if (v.is_number_integer())
                cells.push_back(Cell::integer(v.get<std::int64_t>()));
            else if (v.is_number())
                cells.push_back(Cell::real(v.get<double>()));
            else
                cells.push_back(Cell::dynamic(v));
        }
        t.append_row(cells);
    }
    return t;
}

} // namespace qv::testing
