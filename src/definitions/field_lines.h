#pragma once
// Field lines of a source block or a calculated-field block: fields into hierarchies, levels and aliases.
#include "common/value.h"

#include <string>
#include <string_view>
#include <vector>

namespace qv {

//! Splits field lines at their top-level commas. Text between single quotes or between backticks is kept
//! whole; "(" and "[" open, ")" and "]" close (unmatched, the depth may go negative); double quotes delimit
//! nothing. An empty last piece is dropped.
std::vector<std::string> split_by_comma_top_level(std::string_view text);

//! What one run of field lines adds to a cube definition, each map in field order.
struct FieldsSettings {
    Value cube_objects = Value::object();     //!< hierarchy name -> CubeObject
    Value objects_reverse = Value::object();  //!< level name (upper-case alias) -> AliasInfo
    Value levels = Value::object();           //!< level key -> LevelInfo (+ "Measures" for a measures block)
};

//! Reads the fields of `sql_text` that `user_access` lets the user see.
//! `field_type` is "dimension", "measure" or "calculated_field"; `part_number` the source number (none for
//! calculated fields); `source_name` the block name; `table_name` the source's table alias (none for
//! calculated fields). `objects_reverse_base`, when not none, is the alias index built so far: each field
//! then lists the level keys of the indexed fields its expression names as whole words.
//! Throws OlapError for a field whose level key would collide with a fixed key of its hierarchy record.
FieldsSettings get_fields_settings(std::string_view sql_text, const std::string& field_type, const Value& part_number,
                                   const std::string& source_name, const Value& user_access, const Value& table_name,
                                   const Value& objects_reverse_base = Value());

//! The pseudo level "Measures" that every cube with a measures block has.
Value measures_pseudo_level();

} // namespace qv
