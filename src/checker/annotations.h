#pragma once
// Reading the annotations of one field line ("--translation=", "--format=", "--hierarchy=",
// "--relationship=", "--folder=" and the flag "--hide") exactly as written, quotes and backticks kept, so
// that the rules can tell an absent annotation from an empty one and judge how a value was quoted.
#include <optional>
#include <string>
#include <string_view>

namespace qv {

struct AnnotationValue {
    bool present = false;
    std::optional<std::string> value;  //!< absent when not present; "" when written without a value
};

//! Reads the first "--" + name + "=" of `line` (letter case exact, anywhere in the line).
AnnotationValue _extract_annotation(std::string_view line, std::string_view name);

struct Annotations {
    std::optional<std::string> translation, format, hierarchy, relationship, folder;
    bool hide = false;
};

//! Reads the five valued annotations and the --hide flag of one unstripped line.
Annotations _parse_annotations(std::string_view raw_line);

} // namespace qv
