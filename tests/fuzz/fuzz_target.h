#pragma once
// What every fuzz target shares: the entry libFuzzer calls, and the scratch directory of a target that needs
// files. The same sources build two ways: with libFuzzer in the fuzzing tree (scripts/fuzz.sh), and with
// replay_main.cpp in the test trees, where ctest runs each target over its seeds and every input that
// once crashed it (tests/fuzz/corpus/<target>/).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace qv::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

//! A directory of this process under the system's temporary directory, removed when the process exits.
const std::filesystem::path& scratch_dir();

//! The test fixture `name` (a path under tests/fixtures); throws when it is missing.
std::string read_fixture(const std::string& name);

} // namespace qv::fuzz
