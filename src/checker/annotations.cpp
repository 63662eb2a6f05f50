/*
 * Takes annotation values out of a raw field line by plain text search, with the two regex-based
 * reads left to the shared checker_patterns().
 */
#include "checker/annotations.h"

#include "checker/checker_patterns.h"

namespace qv {

AnnotationValue _extract_annotation(std::string_view line, std::string_view name) {
    const std::string marker = "--" + std::string(name) + "=";
    const size_t at = line.find(marker);
    if (at == std::string_view::npos) return {};
    const std::string_view rest = line.substr(at + marker.size());
    // A following '-' counts as no value, so in "--format=--hide" the format is present but empty.
    if (rest.empty() || rest[0] == ' ' || rest[0] == '\t' || rest[0] == '\r' || rest[0] == '\n' ||
        rest[0] == '-')
        return {true, std::string()};
    // The value keeps both delimiters, and spaces inside survive: `a b` comes back whole. Without
    // a closing delimiter the rest of the line is the value.
    for (const char delim : {'`', '\'', '"'}) {
        if (rest[0] != delim) continue;
        const size_t close = rest.find(delim, 1);
        return {true, std::string(close == std::string_view::npos ? rest : rest.substr(0, close + 1))};
    }
    const auto bare = checker_patterns().RE_BARE_VALUE.match(rest);
    return {true, bare ? std::string(bare->group()) : std::string()};
}

Annotations _parse_annotations(std::string_view raw_line) {
    Annotations a;
    a.translation = _extract_annotation(raw_line, "translation").value;
    a.format = _extract_annotation(raw_line, "format").value;
    a.hierarchy = _extract_annotation(raw_line, "hierarchy").value;
    a.relationship = _extract_annotation(raw_line, "relationship").value;
    a.folder = _extract_annotation(raw_line, "folder").value;
    a.hide = checker_patterns().RE_HIDE.contains(raw_line);
    return a;
}

} // namespace qv
