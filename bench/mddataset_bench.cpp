// Writes the MDDataSet reply of a 100,000-cell pivot on one thread, from a result table as the engine hands
// it over: "wide", 1,000 rows (a hierarchy of two levels) by 100 columns (one level and one measure), and
// "tall", 50,000 rows (two levels) by two measures. The counter `x_floor` is the speed against the floor of
// 200 MB/s (1.0 = exactly the floor).
#include "definitions/db_methods.h"
#include "render/mddataset.h"
#include "xmla/xml_templates.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>
#include <vector>

namespace {

using namespace qv;

const char* kScript = R"(--olap_source Facts
SELECT
--olap_measures
  sum(f.amount) AS amount --translation=`Amount` --format=`#,##0.00`
, sum(f.qty) AS qty --translation=`Qty` --format=`#,##0`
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
FROM shop s
)";

struct Pivot {
    CubeModel cube{DB_METHODS().get_cube_definition(kScript, "bench", Value::array())};
    AxesFields axes;
    ResultTable table;
    std::vector<render::FieldListHierarchy> dimensions{{"Geo", {"Region", "City"}}, {"Shop", {"Shop"}}};
};

//! Regions x cities of the rows (with their subtotals, as grouping sets give them), `columns` shops on the
//! columns with one measure, or the two measures alone on the columns when `columns` is 0.
Pivot make_pivot(int regions, int cities, int columns) {
    Pivot p;
    const bool shops = columns > 0;
    p.axes.rows_dimension = p.axes.rows = {"Region", "City"};
    if (shops) {
        p.axes.columns_dimension = {"Shop"};
        p.axes.columns = {"Shop", "Measures"};
        p.axes.columns_measures = p.axes.measures = {"F000_Amount"};
        p.table.begin({{"REGION", ColumnType::Text}, {"CITY", ColumnType::Text}, {"SHOP", ColumnType::Text},
                       {"F000_AMOUNT", ColumnType::Decimal}});
    } else {
        p.axes.columns = {"Measures"};
        p.axes.columns_measures = p.axes.measures = {"F000_Amount", "F001_Qty"};
        p.table.begin({{"REGION", ColumnType::Text}, {"CITY", ColumnType::Text}, {"F000_AMOUNT", ColumnType::Decimal},
                       {"F001_QTY", ColumnType::Integer}});
    }
    std::vector<std::string> texts;
    auto row = [&](const std::string& region, const std::string& city, int shop, long n) {
        const std::string shop_name = fmt::format("Shop {:03}", shop);
        const std::string amount = fmt::format("{}.{:02}", n * 37 % 100000, n % 100);
        std::vector<Cell> cells{Cell::text(region), Cell::text(city)};
        if (shops)
            cells.push_back(Cell::text(shop_name));
        cells.push_back(Cell::text(amount));
        if (!shops)
            cells.push_back(Cell::integer(n % 1000));
        p.table.append_row(cells);
    };
    long n = 0;
    for (int s = 0; s < std::max(columns, 1); ++s) {
        for (int r = 0; r < regions; ++r) {
            const std::string region = fmt::format("Region {:04}", r);
            row(region, "[All]", s, ++n);
            for (int c = 0; c < cities; ++c)
                row(region, fmt::format("City {:04}-{:03}", r, c), s, ++n);
        }
    }
    render::rename_result_columns(p.table, p.cube);
    return p;
}

void write(benchmark::State& state, const Pivot& p) {
    const Value drilldown = Value::object();
    const render::DataSet data{p.table, p.axes, drilldown, p.cube, "Sales", p.dimensions, "Amount", false};
    const std::string& reply_template = xml_template(69);
    size_t bytes = 0;
    for (auto _ : state) {
        std::string reply = render::write_dataset(data, reply_template);
        bytes = reply.size();
        benchmark::DoNotOptimize(reply);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.counters["reply_MB"] = static_cast<double>(bytes) / 1e6;
    state.counters["x_floor"] = benchmark::Counter(static_cast<double>(state.iterations() * bytes) / 200e6,
                                                   benchmark::Counter::kIsRate);
}

// 100 regions of 9 cities (1,000 rows with subtotals) by 100 shops.
void BM_wide_100k_cells(benchmark::State& state) {
    static const Pivot p = make_pivot(100, 9, 100);
    write(state, p);
}
BENCHMARK(BM_wide_100k_cells)->Unit(benchmark::kMillisecond);

// 5,000 regions of 9 cities (50,000 rows with subtotals) by two measures.
void BM_tall_100k_cells(benchmark::State& state) {
    static const Pivot p = make_pivot(5000, 9, 0);
    write(state, p);
}
BENCHMARK(BM_tall_100k_cells)->Unit(benchmark::kMillisecond);

} // namespace
