#include "definitions/db_methods.h"

#include "common/regex.h"
#include "common/text.h"

#include <stdexcept>

namespace qv {

std::string DB_METHODS::safe_identifier(std::string_view name) {
    static const Regex allowed(R"([A-Za-z0-9_$.]+)");
    if (!allowed.full_match(name)) throw std::invalid_argument("Invalid identifier: " + py_repr(name));
    return std::string(name);
}

Value DB_METHODS::get_cube_definition(const std::string&, const std::string&, const Value&) const {
    throw std::logic_error("cube definitions are not built yet");
}

Value DB_METHODS::get_field_list(const Value&) const { throw std::logic_error("field lists are not built yet"); }

} // namespace qv
