// A cube script as an author writes it: run through the checker, loaded into a user's cube definition, its
// typed view and field list. A script may be refused (issues, OlapError, SyntaxProblem); nothing may fail
// any other way. The SQL parse rules need the helper process, which is off here: it is its own program.
#include "definitions/cube_model.h"
#include "definitions/db_methods.h"
#include "fuzz_target.h"

#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ::setenv("QUORVAN_SQL_PARSER", "off", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string script(qv::fuzz::as_text(data, size));
    (void)qv::DB_METHODS::syntax_check(script, {});
    const qv::DB_METHODS methods;
    for (const char* group : {"analysts", "managers"}) {
        try {
            const qv::Value definition = methods.get_cube_definition(script, "ann", qv::Value::array({group}));
            const qv::CubeModel model(definition);
            (void)methods.get_field_list(definition);
        } catch (const std::runtime_error&) {
        }
    }
    return 0;
}
