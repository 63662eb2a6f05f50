#pragma once
// The MDDataSet reply to an MDX statement, written from the statement's result table: the hierarchies of
// each axis (OlapInfo), the axes with their tuples and members, the slicer, and the cells.
//
// The result's level columns are read as the reply sees them: the engine's "[All]" marks a rolled-up level
// (the empty text) and an empty or missing value reads "  empty". Every axis is the sorted set of distinct
// tuples of its fields; a cell's ordinal is its place in the grid of the two axes, so cells, tuples and
// members always agree. One text is reserved from an estimate of its size and written once.
#include "common/result_table.h"
#include "common/value.h"
#include "definitions/cube_model.h"
#include "mdx/axes_fields.h"

#include <string>
#include <string_view>
#include <vector>

namespace qv::render {

//! A hierarchy of the cube's client field list: its name and its level keys, top first.
struct FieldListHierarchy {
    std::string name;
    std::vector<std::string> levels;
};

//! The hierarchies of a field list's "dimension" entries (name first, level keys sixth), in their order.
std::vector<FieldListHierarchy> field_list_hierarchies(const Value& dimension_entries);

//! Everything one statement's reply is written from.
struct DataSet {
    //! The statement's result, its columns named by level keys and measure keys (rename_result_columns).
    const ResultTable& table;
    const AxesFields& axes;
    //! Level key of each drilled-down member -> the member key tuples, as the statement names them.
    const Value& filter_drilldown;
    const CubeModel& cube;
    std::string_view cube_name;
    //! The dimension hierarchies of the cube's field list, in its order: those the axes leave out stand on
    //! the slicer with their All member.
    const std::vector<FieldListHierarchy>& dimensions;
    //! The name of the field list's first measure: the slicer names it when no axis holds measures.
    std::string_view first_measure;
    //! The statement names Excel calculated members (XL_PT...): only then is a key holding "XL_PT" drawn as one.
    bool calculated_members = false;
};

//! Gives the result's columns the names the reply reads: a column named by a field's upper-case SQL alias
//! takes the field's level key; a column "<prefix>_<alias>" (a measure) takes "<prefix>_" and the level key.
//! Other columns keep their names.
void rename_result_columns(ResultTable& table, const CubeModel& cube);

//! The reply: `reply_template` (the data set reply, with the placeholders {Olap}, {OlapInfoAxis0},
//! {OlapInfoAxis1}, {OlapInfoSlicerAxis}, {CellInfo}, {Axis0}, {Axis1}, {AxesSlicer} and {Cells}) filled in
//! one pass. Throws std::runtime_error for a result that lacks an axis level or a measure column, a measure
//! value that is no number, and an axis level whose hierarchy's upper levels are not on the axis.
std::string write_dataset(const DataSet& data, std::string_view reply_template);

} // namespace qv::render
