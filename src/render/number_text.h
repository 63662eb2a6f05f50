#pragma once
// Numbers as the MDDataSet and drill-through replies write them, and numbers read from texts of the engines.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qv::render {

//! Appends `d` as an xsd:double text: the shortest decimal that reads back as `d`, in positional form with at
//! least one digit after the point when its decimal exponent lies from -4 to 15 (7.0, 0.0001, 1234567.5),
//! otherwise as digits with "e", the exponent's sign and at least two exponent digits (1e+16, 1.5e-05);
//! "INF" and "-INF" for the infinities and "NaN" for not-a-number.
void append_double(std::string& out, double d);

//! The most bytes write_double writes.
inline constexpr size_t kDoubleTextMax = 32;

//! Writes `d` as append_double does at `out`, which has room for kDoubleTextMax bytes; returns the end.
char* write_double(char* out, double d);

//! `d` as append_double writes it.
std::string double_text(double d);

//! The number a text holds, read as a float the way the engine's texts are meant: surrounding white space,
//! a sign, "_" between digits, and "inf", "infinity" and "nan" in any letter case are accepted; hexadecimal
//! and anything else is not (none).
std::optional<double> parse_float_text(std::string_view text);

} // namespace qv::render
