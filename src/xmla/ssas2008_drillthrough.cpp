// DRILLTHROUGH statements: the detail rows behind a cell.
#include "xmla/ssas2008.h"

namespace qv {

std::string SSAS2008::_drillthrough(const std::string&, const std::string&) {
    return error_reply("Sorry, functionality is not supported, but will be available soon.");
}

} // namespace qv
