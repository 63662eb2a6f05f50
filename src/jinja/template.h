#pragma once
// The Jinja template engine: templates are compiled once and rendered many times with named values.
//
// It reads the Jinja2 template language with its default settings (delimiters {{ }}, {% %}, {# #} with
// "-" whitespace control; no trim_blocks, lstrip_blocks or autoescape; one trailing line feed of the source
// dropped; line ends of the template read as LF) and renders as Jinja2 does: an unknown name is an
// undefined value that prints as the empty text, is false and iterates as empty, and any other use of it
// fails; values print in Python's text forms.
//
// Templates come from cube scripts and run inside the server, so the engine offers only the values and
// operations listed at the head of builtins.cpp (filters, tests, text and map methods, globals): there is no
// reflection, no mutation of host data, no file or process access, and loops, nesting, output and time are
// bounded.
#include "jinja/value.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::jinja {

struct Program;

//! Named values of one render. A later entry with the same name wins.
using Vars = std::vector<std::pair<std::string, Val>>;

//! Bounds of one render; a render that reaches one fails with TemplateRuntimeError.
struct Limits {
    std::size_t max_output = 64u << 20;        //!< bytes of output, also of any one text built
    std::size_t max_iterations = 1'000'000;     //!< loop iterations, range() items and macro calls, summed
    int max_call_depth = 100;                   //!< nested macro calls
    std::chrono::milliseconds max_time{5'000};  //!< wall time of the render
};

//! Writes a text as a text literal of the engine the rendered SQL is meant for, quotes included: what the
//! `sql_literal` filter writes. A render given none fails at that filter.
using SqlLiteral = std::function<std::string(std::string_view)>;

class Template {
public:
    //! Compiles `source`; throws TemplateSyntaxError (with its line) for invalid templates.
    explicit Template(std::string_view source);

    //! Renders with `vars`. Throws TemplateError for template failures; an error thrown by a host object
    //! or function passes through unchanged. A template may be rendered by many threads at once, but each
    //! render needs its own `vars`: values count their copies without locking.
    std::string render(const Vars& vars, const Limits& limits = {}) const;
    //! The same, with the `sql_literal` filter writing literals through `sql_literal`.
    std::string render(const Vars& vars, const SqlLiteral& sql_literal, const Limits& limits = {}) const;
    //! Renders with the entries of the map `vars` as named values (read in place, not copied).
    std::string render(const Value& vars, const Limits& limits = {}) const;

private:
    std::shared_ptr<const Program> program_;
};

//! `Template(source)`, kept by its source text among the process's most recently used templates (bounded
//! in number and bytes), so that rendering the same text again does not compile it again. A source that
//! does not compile throws as the constructor does, and is not kept.
Template compiled_template(std::string_view source);

} // namespace qv::jinja
