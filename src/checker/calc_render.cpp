// The template engine behind CHK_CALC_JINJA_RENDER: each calculated field that holds Jinja is compiled
// and rendered against the default render context, with `dump` answering every call with an empty text.
#include "checker/rules.h"
#include "jinja/template.h"
#include "jinja/jinja_context.h"

namespace qv {

namespace {

// The checker knows no engine; its renders are thrown away, so the standard SQL form stands in for the
// engine's literal of the `sql_literal` filter.
std::string standard_literal(std::string_view text) {
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'') out += '\'';
        out += c;
    }
    return out + "'";
}

class JinjaCalcFieldRenderer final : public CalcFieldRenderer {
public:
    std::vector<std::optional<std::string>> render_all(const std::vector<std::string>& templates) const override {
        // One default context for the whole run, as the fields of one cube share it at query time.
        const std::shared_ptr<ContextNS> context = _default_render_context();
        const jinja::Vars vars = {
            {"context", jinja::Val::object(context)},
            {"dump", jinja::Val::function(jinja::make_function("dump", [](jinja::CallArgs&) {
                 return jinja::Val::str("");
             }))},
        };
        std::vector<std::optional<std::string>> errors;
        errors.reserve(templates.size());
        for (const std::string& text : templates) {
            try {
                jinja::Template(text).render(vars, standard_literal);
                errors.emplace_back(std::nullopt);
            } catch (const std::exception& e) {
                errors.emplace_back(std::string(e.what()));
            } catch (...) {
                errors.emplace_back(std::string("unknown error"));
            }
        }
        return errors;
    }
};

} // namespace

const CalcFieldRenderer* available_calc_renderer() {
    static const JinjaCalcFieldRenderer renderer;
    return &renderer;
}

} // namespace qv
