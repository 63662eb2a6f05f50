#pragma once
#include <filesystem>

namespace qv {

//! The program's directory: the folder of the running executable, not the working directory. Run-time files
//! of the program (cache.db, static/, qvtest_data/) live there. QV_PROGRAM_DIR overrides it (tests).
std::filesystem::path program_dir();

} // namespace qv
