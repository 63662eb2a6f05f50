#pragma once
// The typed view of a cube definition: hierarchies, levels, aliases, sources, joins and tables as plain
// records, each kept in definition order and found by hash lookup.
//
// The stored form of a definition is the qv::Value map that DB_METHODS::get_cube_definition returns, the
// session cache keeps and templates and the context dump read. A CubeModel owns that map unchanged and is
// built from it once per load (also when the map is read back from the session cache), in one pass over
// its records. Statement translation, SQL assembly, the reply writer and drill-through look levels,
// aliases, hierarchies, sources and joins up here, per statement and per row, instead of walking the map.
//
// A CubeModel never changes after it is built; copies are independent. Records point at each other by
// name (level keys, hierarchy names, table aliases) or by source number, never by address.
#include "common/value.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qv {

//! The kind of a hierarchy or level: "dimension", "measure" or "calculated_field".
enum class ObjectType { Dimension, Measure, CalculatedField };
//! The kind of a source block: "measure" when it has --olap_measures, else "dimension".
enum class SourceType { Dimension, Measure };
//! The relationship of a join between two sources: "regular", "many-to-many", "one-table", "constantly".
enum class JoinType { Regular, ManyToMany, OneTable, Constantly };

//! The text each kind has in the stored form.
std::string_view to_string(ObjectType type);
std::string_view to_string(SourceType type);
std::string_view to_string(JoinType type);

//! A level as `levels` holds it (a LevelInfo), under its level key.
struct CubeLevel {
    std::string key; //!< the level key: the caption, else the alias as written
    std::string object_folder;
    ObjectType object_type = ObjectType::Dimension;
    bool many_levels = false;
    std::string hierarchy;  //!< the hierarchy name ("Measures" for the pseudo level)
    std::string parent;     //!< the level above, or the hierarchy name on a top level
    std::string level_sql;  //!< the field's SQL expression as written
    std::string level_name; //!< the alias upper-cased: the generated SQL names the field's columns after it
    std::optional<std::string> child;         //!< the level below; none on the bottom level
    int hierarchy_level_number = 0;           //!< 0 on the top level
    std::optional<int> source_number;         //!< none for calculated fields and the pseudo level "Measures"
    std::optional<std::string> table_name;    //!< the source's table alias, possibly schema-qualified
    std::optional<std::string> format_string; //!< top levels only (the empty text when the field has none)
    //! Top level of a calculated field: the level keys its expression names, in definition order.
    std::optional<std::vector<std::string>> calculated_field_measures;

    bool operator==(const CubeLevel&) const = default;
};

//! A level entry inside a hierarchy record (a CubeObjectLevel), under its level key.
struct HierarchyLevel {
    std::string key;
    std::string level_sql;
    std::string level_name;
    std::optional<std::string> child;
    std::string parent;
    int hierarchy_level_number = 0;
    std::optional<std::string> format_string;                          //!< top level only
    std::optional<std::vector<std::string>> calculated_field_measures; //!< top level of a calculated field

    bool operator==(const HierarchyLevel&) const = default;
};

//! A hierarchy as `cube_objects` holds it (a CubeObject), under its name.
struct CubeHierarchy {
    std::string name;
    std::string object_folder;
    ObjectType object_type = ObjectType::Dimension;
    std::optional<int> source_number;      //!< none for calculated fields
    std::optional<std::string> table_name; //!< none for calculated fields
    bool many_levels = false;
    std::string child;                         //!< the top level's key
    std::vector<std::string> hierarchy_levels; //!< level keys from the top down
    bool object_hide = false;                  //!< left out of the client field list
    std::vector<HierarchyLevel> levels;        //!< the record's level entries, in their order

    //! The level entry under `key`, or nullptr. (A hierarchy has a handful of levels: a linear search.)
    const HierarchyLevel* level(std::string_view key) const;

    bool operator==(const CubeHierarchy&) const = default;
};

//! An entry of `objects_reverse` (an AliasInfo): the field whose upper-cased SQL alias is `level_name`.
struct CubeAlias {
    std::string level_name;      //!< the key: the alias upper-cased
    std::string level_translate; //!< the field's level key
    std::string hierarchy;

    bool operator==(const CubeAlias&) const = default;
};

//! A LEFT JOIN written in one source's block that reaches another source (a JoinInfo of `joins`).
struct CubeJoin {
    int target = 0;   //!< the number of the source the join reaches
    std::string text; //!< "LEFT JOIN " and the clause as written, cut before its first "--"
    JoinType type = JoinType::Regular;

    bool operator==(const CubeJoin&) const = default;
};

//! A source block (a SourceInfo of `sources`) and the joins its block holds.
struct CubeSource {
    int number = 0;    //!< 1, 2, ... in script order
    std::string table; //!< table and alias as written after the main FROM (and whatever follows them)
    SourceType type = SourceType::Dimension;
    std::string table_name;                //!< the table alias, else the table name as written
    std::string jinja;                     //!< the source template, or empty
    std::vector<std::string> parts;        //!< part-source joins, without the keyword "LEFT JOIN"
    std::vector<std::string> drillthrough; //!< drill-through tokens (level keys or SQL aliases)
    std::vector<CubeJoin> joins;           //!< `joins` of this source, in their order (the graph is directed)

    //! The join of this source that reaches source `target`, or nullptr.
    const CubeJoin* join_to(int target) const;

    bool operator==(const CubeSource&) const = default;
};

//! A join between two table aliases, as `tables_joins` holds it.
struct CubeTableJoin {
    std::string target; //!< the table alias the join reaches
    std::string text;
    JoinType type = JoinType::Regular;

    bool operator==(const CubeTableJoin&) const = default;
};

//! A source again, keyed by its table alias (a TableInfo of `tables`), with its `tables_joins` entry.
struct CubeTable {
    std::string key; //!< the table alias it is filed under
    std::string table;
    SourceType type = SourceType::Dimension;
    std::string table_name;
    std::string jinja;
    std::vector<CubeTableJoin> joins; //!< the `tables_joins` entry under the same alias, in its order

    bool operator==(const CubeTable&) const = default;
};

//! The user's row restriction on one level (an entry of `access_filters`).
struct AccessFilter {
    std::string level_key;
    std::vector<std::vector<std::string>> tuples; //!< the allowed member key tuples, as texts
    bool no_rows = false; //!< the list holds the marker "[All]": the role leaves no member of the level

    bool operator==(const AccessFilter&) const = default;
};

class CubeModel {
public:
    //! Takes the stored form of a definition and builds the view over it. Keys a record does not hold
    //! read as none or empty; a value of the wrong type (a level key that is no text, a source number
    //! that is no number, an unknown object, source or join type) throws std::runtime_error naming it.
    explicit CubeModel(Value definition);

    //! The stored form, unchanged: what templates, the context dump and the session cache see.
    const Value& definition() const { return definition_; }

    // --- records in definition order ------------------------------------------------------------------
    const std::vector<CubeHierarchy>& hierarchies() const { return hierarchies_; }
    const std::vector<CubeLevel>& levels() const { return levels_; }
    const std::vector<CubeAlias>& aliases() const { return aliases_; }
    //! Source n is sources()[n - 1].
    const std::vector<CubeSource>& sources() const { return sources_; }
    const std::vector<CubeTable>& tables() const { return tables_; }
    const std::vector<AccessFilter>& access_filters() const { return access_filters_; }
    //! SQL put in front of every generated query (common table expressions), or empty.
    const std::string& cte() const { return cte_; }
    //! The cube template, or empty.
    const std::string& jinja() const { return jinja_; }

    // --- lookups: nullptr when there is no such record -----------------------------------------------
    //! The level under a level key; "Measures" is the pseudo level of a cube with a measures block.
    const CubeLevel* level(std::string_view key) const;
    //! The hierarchy under a hierarchy name.
    const CubeHierarchy* hierarchy(std::string_view name) const;
    //! The hierarchy a level key belongs to (through its level's `hierarchy`); nullptr for "Measures".
    const CubeHierarchy* hierarchy_of_level(std::string_view key) const;
    //! The alias entry under an upper-cased SQL alias (exact; the caller upper-cases).
    const CubeAlias* alias(std::string_view level_name) const;
    //! The source numbered `number` (from 1).
    const CubeSource* source(int number) const;
    //! The table under a table alias.
    const CubeTable* table(std::string_view alias) const;
    //! The join written in source `from`'s block that reaches source `to`.
    const CubeJoin* join(int from, int to) const;
    //! The access filter of a level key.
    const AccessFilter* access_filter(std::string_view level_key) const;

private:
    struct TextHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    using Index = std::unordered_map<std::string, size_t, TextHash, std::equal_to<>>;
    template <class T>
    static const T* find(const std::vector<T>& records, const Index& index, std::string_view key);

    Value definition_;
    std::vector<CubeHierarchy> hierarchies_;
    std::vector<CubeLevel> levels_;
    std::vector<CubeAlias> aliases_;
    std::vector<CubeSource> sources_;
    std::vector<CubeTable> tables_;
    std::vector<AccessFilter> access_filters_;
    std::string cte_;
    std::string jinja_;
    Index hierarchy_index_, level_index_, alias_index_, table_index_, access_filter_index_;
};

} // namespace qv
