#include "common/utils.h"

#include <stdexcept>

namespace qv {
// Placeholder until the utilities land.
std::optional<std::string> write_log(const std::string&, std::string_view, bool, const std::string&, const std::string&) {
    throw std::logic_error("not built");
}
std::string string_to_hash_sha1(std::string_view) { throw std::logic_error("not built"); }
std::string replace_ignore_case(std::string_view, std::string_view, std::string_view) { throw std::logic_error("not built"); }
std::string replace_ignore_case_cycle(std::string_view, const std::vector<std::pair<std::string, std::string>>&) {
    throw std::logic_error("not built");
}
std::optional<std::string> format_jinja_diff(std::string_view, std::string_view, std::string_view, std::string_view) {
    throw std::logic_error("not built");
}
} // namespace qv
