// A template from a cube script, compiled and rendered against a render context like the one SQL assembly
// gives (the read-only `context` view over nested maps and lists) with small bounds. A template may be
// refused (TemplateError, a ContextError of the view); nothing may fail any other way.
#include "fuzz_target.h"
#include "jinja/jinja_context.h"
#include "jinja/template.h"

#include <chrono>
#include <memory>

namespace {

using qv::Value;

const Value& context_data() {
    static const Value data = Value::parse(R"({
        "user": {"name": "ann", "groups": ["analysts", "it's"]},
        "cube": "Sales",
        "levels": {"[Store].[Region]": {"values": ["North", "O'Hare \\ 100%", ""], "type": "text"}},
        "measures": ["F000_REVENUE", "F001_COST"],
        "numbers": [1, -2, 3.5, 1e300, null, true],
        "sql": "SELECT 1"
    })");
    return data;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::unique_ptr<qv::jinja::Template> compiled;
    try {
        compiled = std::make_unique<qv::jinja::Template>(qv::fuzz::as_text(data, size));
    } catch (const qv::jinja::TemplateError&) {
        return 0;
    }
    const qv::jinja::Limits limits{.max_output = 1 << 20, .max_iterations = 20'000, .max_call_depth = 40,
                                       .max_time = std::chrono::milliseconds(1000)};
    const qv::jinja::Vars vars = {
        {"context", qv::jinja::Val::object(std::make_shared<qv::ContextNS>(context_data(), "context", "Sales"))},
        {"sql", qv::jinja::Val::str("SELECT 1")},
    };
    try {
        (void)compiled->render(vars, limits);
        (void)compiled->render(context_data(), limits);
    } catch (const std::runtime_error&) {
    }
    return 0;
}
