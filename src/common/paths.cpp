#include "common/paths.h"

#include <cstdlib>

namespace qv {

std::filesystem::path program_dir() {
    if (const char* over = std::getenv("QV_PROGRAM_DIR"); over && *over) return over;
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::filesystem::current_path();
    return exe.parent_path();
}

} // namespace qv
