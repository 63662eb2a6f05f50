#pragma once
// Builds the statement tree of a template from its tokens.
#include "jinja/ast.h"

#include <string_view>

namespace qv::jinja {

//! Parses `source`; throws TemplateSyntaxError naming the line. Unknown filters and tests are errors here.
std::shared_ptr<const Program> parse(std::string_view source);

//! The filter, test, text method or map method of that name, or null.
FilterFn find_filter(std::string_view name);
EmitFn find_filter_emit(std::string_view name);
//! The plan of a printf-style format (see PercentPlan), or null when it holds anything but text and plain
//! %s fields.
std::shared_ptr<const PercentPlan> plan_percent(std::string_view fmt_text);
TestFn find_test(std::string_view name);
MethodFn find_text_method(std::string_view name);
MethodFn find_map_method(std::string_view name);

} // namespace qv::jinja
