// Catalog metadata through the session record: the connector is asked once per record and key; later
// requests of the record, on any thread or process, read the stored value. Each lookup reads its entry once,
// and a field list read by a request is kept for the rest of the request.
#include "xmla/ssas2008.h"

#include <stdexcept>

namespace qv {

namespace {

// Entries derived from catalog and cube names carry a prefix per kind, so no catalog or cube name can meet
// an identity or working key of the record ("user_groups", "database_list") or another kind's entry. "|"
// cannot occur in a catalog name (every connector refuses it), so catalog and cube stay apart.
std::string cube_list_key(const std::string& database) {
    return "cubes:" + database;
}
std::string field_list_key(const std::string& database, const std::string& cube) {
    return "fields:" + database + "|" + cube;
}
std::string definition_key(const std::string& catalog, const std::string& cube) {
    return "definition:" + catalog + "|" + cube;
}

Value to_list(const std::vector<std::string>& names) {
    Value list = Value::array();
    for (const auto& n : names)
        list.push_back(n);
    return list;
}

} // namespace

Value SSAS2008::get_database_list() {
    Value list = cache_app.get_cache("database_list");
    if (list.is_null()) {
        list = to_list(_db->get_database_list());
        cache_app.set_cache("database_list", list);
    }
    return list;
}

Value SSAS2008::get_tables_list(const std::string& database, const Value& table_name) {
    if (!table_name.is_string())
        throw std::invalid_argument("The cube name of the request is empty");
    if (const auto& name = table_name.get_ref<const std::string&>(); !name.empty())
        return Value::array({name});
    const std::string key = cube_list_key(database);
    Value list = cache_app.get_cache(key);
    if (list.is_null()) {
        list = to_list(_db->get_tables_list(database));
        cache_app.set_cache(key, list);
    }
    return list;
}

const Value& SSAS2008::get_field_list(const std::string& database, const std::string& table_name,
                                      const std::string& field_type) {
    const std::string key = field_list_key(database, table_name);
    auto read = field_lists_.find(key);
    if (read == field_lists_.end()) {
        Value stored = cache_app.get_cache(key);
        if (stored.is_null()) {
            stored = _db->get_field_list(database, table_name, user_name, user_groups);
            cache_app.set_cache(key, stored);
        }
        read = field_lists_.emplace(key, std::move(stored)).first;
    }
    const Value& stored = read->second;
    if (!stored.is_object() || !stored.contains(field_type))
        throw std::out_of_range("The field list of cube " + table_name + " has no entry '" + field_type +
                                "'");
    return stored.at(field_type);
}

Value SSAS2008::get_cube_definition(const std::string& catalog_name, const std::string& olap_name) {
    const std::string key = definition_key(catalog_name, olap_name);
    Value definition = cache_app.get_cache(key); // a fresh copy: nothing done to it reaches the stored one
    if (definition.is_null()) {
        definition = _db->get_cube_definition(catalog_name, olap_name, user_name, user_groups);
        cache_app.set_cache(key, definition);
    }
    cube_name = olap_name;
    return definition;
}

const CubeModel& SSAS2008::load_cube_definition(const std::string& catalog_name, const std::string& olap_name) {
    return cube_definition.emplace(get_cube_definition(catalog_name, olap_name));
}

} // namespace qv
