// Execute: Cancel and statements. Statement translation and the MDDataSet reply are not wired in yet, so an
// Execute gets no XMLA reply (the HTTP layer answers 500) until they are.
#include "xmla/ssas2008.h"

namespace qv {

std::optional<std::string> SSAS2008::execute_command(const Value&) {
    return std::nullopt;
}

} // namespace qv
