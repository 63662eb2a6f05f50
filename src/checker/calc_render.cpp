// The template engine behind CHK_CALC_JINJA_RENDER.
#include "checker/rules.h"

namespace qv {

const CalcFieldRenderer* available_calc_renderer() { return nullptr; }

} // namespace qv
