// Cube definition -> the client field list.
#include "common/errors.h"
#include "definitions/db_methods.h"

#include <stdexcept>

namespace qv {
namespace {

// Runs while another failure is being turned into a SyntaxProblem, so it must not throw itself: an
// exception from here would take the place of that SyntaxProblem.
std::vector<Issue> definition_issues(const Value& cube_definition) {
    try {
        return issues_from_value(get_or_none(cube_definition, "syntax_problem_list"));
    } catch (const std::exception&) {  // an unreadable issue list is reported as no issues
        return {};
    }
}

// Walks the cube objects once, in their stored order, and files each visible one under its type. A
// hidden object is skipped before its type is checked and uses up no ordinal, so a hidden
// dimension between two visible ones leaves them at 0 and 1.
Value build_field_list(const Value& cube_definition) {
    Value list = Value::object();
    list["calculated_field"] = Value::array();
    list["measure"] = Value::array();
    list["dimension"] = Value::array();
    long long ordinal = 0;
    for (const auto& [hierarchy, object] : cube_definition.at("cube_objects").items()) {
        if (object.at("object_hide").get<bool>()) continue;
        const std::string type = object.at("object_type").get<std::string>();
        if (type != "calculated_field" && type != "measure" && type != "dimension")
            throw std::invalid_argument("unknown object type " + type);
        const Value& levels = object.at("hierarchy_levels");
        if (!levels.is_array()) throw std::invalid_argument("hierarchy_levels of " + hierarchy + " is no list");
        Value entry = Value::array({hierarchy, "", ordinal, object.at("object_folder").get<std::string>(),
                                    object.at("many_levels").get<bool>(), levels});
        list[type].push_back(entry);
        ++ordinal;
        if (type == "calculated_field") {
            // A calculated field is offered among the measures as well, one ordinal further on.
            ++ordinal;
            entry[2] = ordinal;
            list["measure"].push_back(std::move(entry));
        }
    }
    // A cube whose only figures are calculated fields passes the measure half of this test, since
    // those are filed among the measures too; it still needs a visible dimension.
    if (list["measure"].empty() || list["dimension"].empty()) throw SyntaxProblem(definition_issues(cube_definition));
    return list;
}

} // namespace

Value DB_METHODS::get_field_list(const Value& cube_definition) const {
    try {
        return build_field_list(cube_definition);
    } catch (const SyntaxProblem&) {
        throw;
    } catch (const std::exception&) {
        // The invalid_argument errors above end here: their text is dropped and the caller gets
        // the definition's own issues.
        throw SyntaxProblem(definition_issues(cube_definition));
    }
}

} // namespace qv
