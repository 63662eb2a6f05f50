#pragma once
// Field lines of a source block or a calculated-field block: fields into hierarchies, levels and aliases.
#include "common/value.h"
#include "definitions/whole_words.h"

#include <string>
#include <string_view>
#include <unordered_map>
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

//! The same maps as the cube script parser merges them: entry by entry, one hashed lookup each.
struct FieldRecords {
    OrderedMap<Value> cube_objects, objects_reverse, levels;
};

//! The fields a calculated field may name: the level names of an alias index (objects_reverse) in its
//! order, each with its level key. Finding the ones an expression names costs one pass over the expression,
//! however many fields there are.
class FieldReferences {
public:
    FieldReferences() = default;
    //! Indexes an alias index (level name -> AliasInfo).
    explicit FieldReferences(const Value& objects_reverse);
    //! Files `level_name` with the level key `level_translate`: a new name goes last, a known one keeps its
    //! place and takes the new key, as in the alias index itself.
    void set(const std::string& level_name, const Value& level_translate);
    //! The level keys of the filed names that stand as whole words in the upper-cased `expression`, in the
    //! order the names were first filed, each once.
    Value find(std::string_view expression) const;

private:
    WholeWordIndex words_;
    std::vector<Value> level_keys_;
    std::unordered_map<std::string, size_t> positions_;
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
//! The same as the parser reads a block: with the alias index already filed (none for a block that is no
//! calculated-field block), into ordered maps.
FieldRecords read_field_records(std::string_view sql_text, const std::string& field_type, const Value& part_number,
                                const std::string& source_name, const Value& user_access, const Value& table_name,
                                const FieldReferences* references);

//! The pseudo level "Measures" that every cube with a measures block has.
Value measures_pseudo_level();

} // namespace qv
