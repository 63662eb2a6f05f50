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
TestFn find_test(std::string_view name);
MethodFn find_text_method(std::string_view name);
MethodFn find_map_method(std::string_view name);

} // namespace qv::jinja
