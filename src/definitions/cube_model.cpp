#include "definitions/cube_model.h"

#include "definitions/roles.h"

#include <fmt/format.h>

#include <charconv>
#include <stdexcept>

namespace qv {
namespace {

// Records are read by walking each map once and dispatching on its keys: looking keys up one by one in an
// ordered map would search it once per key.
using Object = Value::object_t;

[[noreturn]] void malformed(std::string_view path, std::string_view what) {
    throw std::runtime_error(fmt::format("The cube definition's {} {}", path, what));
}

//! The map `v`; `path` and `key` name it in the error (joined only when there is one).
const Object& object_at(const Value& v, std::string_view path, std::string_view key = {}) {
    if (!v.is_object())
        malformed(key.empty() ? std::string(path) : fmt::format("{} \"{}\"", path, key), "is no map");
    return v.get_ref<const Object&>();
}

//! A map the definition may lack (read as empty) or hold as a map.
const Object* optional_object(const Value& definition, std::string_view key) {
    const Value& v = get_or_none(definition, key);
    if (v.is_null()) return nullptr;
    return &object_at(v, key);
}

const std::string& text(const Value& v, std::string_view path) {
    if (!v.is_string()) malformed(path, "is no text");
    return v.get_ref<const std::string&>();
}

std::optional<std::string> optional_text(const Value& v, std::string_view path) {
    if (v.is_null()) return std::nullopt;
    return text(v, path);
}

bool truth(const Value& v, std::string_view path) {
    if (!v.is_boolean()) malformed(path, "is no truth value");
    return v.get<bool>();
}

int integer(const Value& v, std::string_view path) {
    if (!v.is_number_integer()) malformed(path, "is no whole number");
    return v.get<int>();
}

std::optional<int> optional_integer(const Value& v, std::string_view path) {
    if (v.is_null()) return std::nullopt;
    return integer(v, path);
}

std::vector<std::string> text_list(const Value& v, std::string_view path) {
    if (!v.is_array()) malformed(path, "is no list");
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const auto& item : v)
        out.push_back(text(item, path));
    return out;
}

std::optional<std::vector<std::string>> optional_text_list(const Value& v, std::string_view path) {
    if (v.is_null()) return std::nullopt;
    return text_list(v, path);
}

int source_number(const std::string& key, std::string_view path) {
    int n = 0;
    const auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), n);
    if (ec != std::errc() || end != key.data() + key.size() || n < 1)
        malformed(path, "has a key that is no source number");
    return n;
}

ObjectType object_type(const Value& v, std::string_view path) {
    const std::string& t = text(v, path);
    if (t == "dimension") return ObjectType::Dimension;
    if (t == "measure") return ObjectType::Measure;
    if (t == "calculated_field") return ObjectType::CalculatedField;
    malformed(path, fmt::format("has the unknown object type \"{}\"", t));
}

SourceType source_type(const Value& v, std::string_view path) {
    const std::string& t = text(v, path);
    if (t == "dimension") return SourceType::Dimension;
    if (t == "measure") return SourceType::Measure;
    malformed(path, fmt::format("has the unknown source type \"{}\"", t));
}

JoinType join_type(const Value& v, std::string_view path) {
    const std::string& t = text(v, path);
    if (t == "regular") return JoinType::Regular;
    if (t == "many-to-many") return JoinType::ManyToMany;
    if (t == "one-table") return JoinType::OneTable;
    if (t == "constantly") return JoinType::Constantly;
    malformed(path, fmt::format("has the unknown join type \"{}\"", t));
}

CubeLevel read_level(const std::string& key, const Value& record) {
    CubeLevel level;
    level.key = key;
    for (const auto& [name, v] : object_at(record, "level", key)) {
        if (name == "object_folder")
            level.object_folder = text(v, "level object_folder");
        else if (name == "object_type")
            level.object_type = object_type(v, "level object_type");
        else if (name == "many_levels")
            level.many_levels = truth(v, "level many_levels");
        else if (name == "hierarchy")
            level.hierarchy = text(v, "level hierarchy");
        else if (name == "parent")
            level.parent = text(v, "level parent");
        else if (name == "level_sql")
            level.level_sql = text(v, "level level_sql");
        else if (name == "level_name")
            level.level_name = text(v, "level level_name");
        else if (name == "child")
            level.child = optional_text(v, "level child");
        else if (name == "hierarchy_level_number")
            level.hierarchy_level_number = integer(v, "level hierarchy_level_number");
        else if (name == "source_number")
            level.source_number = optional_integer(v, "level source_number");
        else if (name == "table_name")
            level.table_name = optional_text(v, "level table_name");
        else if (name == "format_string")
            level.format_string = text(v, "level format_string");
        else if (name == "calculated_field_measures")
            level.calculated_field_measures = optional_text_list(v, "level calculated_field_measures");
    }
    return level;
}

HierarchyLevel read_hierarchy_level(const std::string& key, const Value& record) {
    HierarchyLevel level;
    level.key = key;
    for (const auto& [name, v] : object_at(record, "hierarchy level", key)) {
        if (name == "level_sql")
            level.level_sql = text(v, "hierarchy level level_sql");
        else if (name == "level_name")
            level.level_name = text(v, "hierarchy level level_name");
        else if (name == "child")
            level.child = optional_text(v, "hierarchy level child");
        else if (name == "parent")
            level.parent = text(v, "hierarchy level parent");
        else if (name == "hierarchy_level_number")
            level.hierarchy_level_number = integer(v, "hierarchy level number");
        else if (name == "format_string")
            level.format_string = text(v, "hierarchy level format_string");
        else if (name == "calculated_field_measures")
            level.calculated_field_measures =
                optional_text_list(v, "hierarchy level calculated_field_measures");
    }
    return level;
}

CubeHierarchy read_hierarchy(const std::string& name, const Value& record) {
    CubeHierarchy h;
    h.name = name;
    for (const auto& [key, v] : object_at(record, "hierarchy", name)) {
        if (key == "object_folder")
            h.object_folder = text(v, "hierarchy object_folder");
        else if (key == "object_type")
            h.object_type = object_type(v, "hierarchy object_type");
        else if (key == "source_number")
            h.source_number = optional_integer(v, "hierarchy source_number");
        else if (key == "table_name")
            h.table_name = optional_text(v, "hierarchy table_name");
        else if (key == "many_levels")
            h.many_levels = truth(v, "hierarchy many_levels");
        else if (key == "child")
            h.child = text(v, "hierarchy child");
        else if (key == "hierarchy_levels")
            h.hierarchy_levels = text_list(v, "hierarchy hierarchy_levels");
        else if (key == "object_hide")
            h.object_hide = truth(v, "hierarchy object_hide");
        else
            h.levels.push_back(read_hierarchy_level(key, v)); // every other key is a level entry
    }
    return h;
}

AccessFilter read_access_filter(const std::string& key, const Value& list) {
    AccessFilter filter;
    filter.level_key = key;
    if (!list.is_array()) malformed(fmt::format("access filter \"{}\"", key), "is no list");
    for (const auto& entry : list) {
        if (entry.is_string() && entry.get_ref<const std::string&>() == kNoRowsMarker)
            filter.no_rows = true;
        else if (entry.is_string())
            filter.tuples.push_back({entry.get<std::string>()});
        else
            filter.tuples.push_back(text_list(entry, "access filter tuple"));
    }
    return filter;
}

} // namespace

std::string_view to_string(ObjectType type) {
    switch (type) {
    case ObjectType::Dimension: return "dimension";
    case ObjectType::Measure: return "measure";
    case ObjectType::CalculatedField: return "calculated_field";
    }
    return "";
}

std::string_view to_string(SourceType type) {
    return type == SourceType::Measure ? "measure" : "dimension";
}

std::string_view to_string(JoinType type) {
    switch (type) {
    case JoinType::Regular: return "regular";
    case JoinType::ManyToMany: return "many-to-many";
    case JoinType::OneTable: return "one-table";
    case JoinType::Constantly: return "constantly";
    }
    return "";
}

const HierarchyLevel* CubeHierarchy::level(std::string_view key) const {
    for (const auto& l : levels)
        if (l.key == key) return &l;
    return nullptr;
}

const CubeJoin* CubeSource::join_to(int target) const {
    for (const auto& j : joins)
        if (j.target == target) return &j;
    return nullptr;
}

CubeModel::CubeModel(Value definition)
    : definition_(std::move(definition)) {
    object_at(definition_, "root");

    if (const Object* cube_objects = optional_object(definition_, "cube_objects")) {
        hierarchies_.reserve(cube_objects->size());
        for (const auto& [name, record] : *cube_objects) {
            hierarchy_index_.emplace(name, hierarchies_.size());
            hierarchies_.push_back(read_hierarchy(name, record));
        }
    }
    if (const Object* levels = optional_object(definition_, "levels")) {
        levels_.reserve(levels->size());
        for (const auto& [key, record] : *levels) {
            level_index_.emplace(key, levels_.size());
            levels_.push_back(read_level(key, record));
        }
    }
    if (const Object* objects_reverse = optional_object(definition_, "objects_reverse")) {
        aliases_.reserve(objects_reverse->size());
        for (const auto& [level_name, record] : *objects_reverse) {
            CubeAlias alias{level_name, {}, {}};
            for (const auto& [key, v] : object_at(record, "alias", level_name)) {
                if (key == "level_translate")
                    alias.level_translate = text(v, "alias level_translate");
                else if (key == "hierarchy")
                    alias.hierarchy = text(v, "alias hierarchy");
            }
            alias_index_.emplace(level_name, aliases_.size());
            aliases_.push_back(std::move(alias));
        }
    }

    if (const Object* sources = optional_object(definition_, "sources")) {
        sources_.reserve(sources->size());
        for (const auto& [key, record] : *sources) {
            CubeSource source;
            source.number = source_number(key, "sources");
            if (source.number != static_cast<int>(sources_.size()) + 1)
                malformed("sources", "are not numbered 1, 2, ... in order");
            for (const auto& [name, v] : object_at(record, "source", key)) {
                if (name == "table")
                    source.table = text(v, "source table");
                else if (name == "type")
                    source.type = source_type(v, "source type");
                else if (name == "table_name")
                    source.table_name = text(v, "source table_name");
                else if (name == "jinja")
                    source.jinja = text(v, "source jinja");
                else if (name == "parts")
                    source.parts = text_list(v, "source parts");
                else if (name == "drillthrough")
                    source.drillthrough = text_list(v, "source drillthrough");
            }
            sources_.push_back(std::move(source));
        }
    }
    if (const Object* joins = optional_object(definition_, "joins")) {
        for (const auto& [key, targets] : *joins) {
            const int from = source_number(key, "joins");
            if (from > static_cast<int>(sources_.size()))
                malformed("joins", "name a source that does not exist");
            auto& out = sources_[static_cast<size_t>(from - 1)].joins;
            for (const auto& [target, info] : object_at(targets, "joins of source", key)) {
                CubeJoin join;
                join.target = source_number(target, "joins");
                for (const auto& [name, v] : object_at(info, "join")) {
                    if (name == "text")
                        join.text = text(v, "join text");
                    else if (name == "type")
                        join.type = join_type(v, "join type");
                }
                out.push_back(std::move(join));
            }
        }
    }

    if (const Object* tables = optional_object(definition_, "tables")) {
        tables_.reserve(tables->size());
        for (const auto& [key, record] : *tables) {
            CubeTable table;
            table.key = key;
            for (const auto& [name, v] : object_at(record, "table", key)) {
                if (name == "table")
                    table.table = text(v, "table table");
                else if (name == "type")
                    table.type = source_type(v, "table type");
                else if (name == "table_name")
                    table.table_name = text(v, "table table_name");
                else if (name == "jinja")
                    table.jinja = text(v, "table jinja");
            }
            table_index_.emplace(key, tables_.size());
            tables_.push_back(std::move(table));
        }
    }
    if (const Object* tables_joins = optional_object(definition_, "tables_joins")) {
        for (const auto& [key, targets] : *tables_joins) {
            const auto at = table_index_.find(key);
            if (at == table_index_.end()) malformed("tables_joins", "name a table that does not exist");
            auto& out = tables_[at->second].joins;
            for (const auto& [target, info] : object_at(targets, "table joins of", key)) {
                CubeTableJoin join;
                join.target = target;
                for (const auto& [name, v] : object_at(info, "table join")) {
                    if (name == "text")
                        join.text = text(v, "table join text");
                    else if (name == "type")
                        join.type = join_type(v, "table join type");
                }
                out.push_back(std::move(join));
            }
        }
    }

    if (const Object* filters = optional_object(definition_, "access_filters")) {
        access_filters_.reserve(filters->size());
        for (const auto& [key, list] : *filters) {
            access_filter_index_.emplace(key, access_filters_.size());
            access_filters_.push_back(read_access_filter(key, list));
        }
    }
    if (const Value& cte = get_or_none(definition_, "cte"); !cte.is_null()) cte_ = text(cte, "cte");
    if (const Value& jinja = get_or_none(definition_, "jinja"); !jinja.is_null())
        jinja_ = text(jinja, "jinja");
}

template <class T>
const T* CubeModel::find(const std::vector<T>& records, const Index& index, std::string_view key) {
    const auto it = index.find(key);
    return it == index.end() ? nullptr : &records[it->second];
}

const CubeLevel* CubeModel::level(std::string_view key) const {
    return find(levels_, level_index_, key);
}

const CubeHierarchy* CubeModel::hierarchy(std::string_view name) const {
    return find(hierarchies_, hierarchy_index_, name);
}

const CubeHierarchy* CubeModel::hierarchy_of_level(std::string_view key) const {
    const CubeLevel* l = level(key);
    return l ? hierarchy(l->hierarchy) : nullptr;
}

const CubeAlias* CubeModel::alias(std::string_view level_name) const {
    return find(aliases_, alias_index_, level_name);
}

const CubeSource* CubeModel::source(int number) const {
    if (number < 1 || number > static_cast<int>(sources_.size())) return nullptr;
    return &sources_[static_cast<size_t>(number - 1)];
}

const CubeTable* CubeModel::table(std::string_view alias) const {
    return find(tables_, table_index_, alias);
}

const CubeJoin* CubeModel::join(int from, int to) const {
    const CubeSource* s = source(from);
    return s ? s->join_to(to) : nullptr;
}

const AccessFilter* CubeModel::access_filter(std::string_view level_key) const {
    return find(access_filters_, access_filter_index_, level_key);
}

} // namespace qv
