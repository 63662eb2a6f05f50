#pragma once
// Random templates for the differential test: typed expressions (texts, whole numbers, lists, truth
// values) over the context of `generated_context()`, built into statements (if, for, set, namespaces,
// macros, filter and set blocks, whitespace control), so that whole families of templates are compared
// with Jinja2 rather than single cases. The same seed gives the same templates.
#include "common/value.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qv::jinja {

//! The context the generated templates read: texts with Unicode case rules, empty values of every kind,
//! numbers, lists and maps.
Value generated_context();

class TemplateGenerator {
public:
    explicit TemplateGenerator(std::uint64_t seed) : state_(seed) {}
    //! The next template.
    std::string next();

private:
    std::uint64_t state_;
    int macros_ = 0;                  // macros defined in the current template
    std::vector<std::string> texts_;  // names of text values in scope (loop variables, sets)
    std::vector<std::string> ints_;   // names of whole numbers in scope
    std::vector<std::string> lists_;  // names of lists of texts in scope
    int loops_ = 0;                   // for loops open around the current statement

    std::uint64_t random();
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(random() % n); }
    bool chance(int percent) { return below(100) < static_cast<std::size_t>(percent); }
    template <class T, std::size_t N> const T& pick(const T (&items)[N]) { return items[below(N)]; }
    const std::string& pick(const std::vector<std::string>& items) { return items[below(items.size())]; }

    std::string text(int depth);
    std::string whole(int depth);
    std::string list(int depth);
    std::string truth(int depth);
    std::string printable(int depth);
    std::string body(int depth, int statements);
    std::string statement(int depth);
    std::string tag(const std::string& inner);
};

} // namespace qv::jinja
