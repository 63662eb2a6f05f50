#pragma once
// Text utilities shared across subsystems: dump files, reply-cache keys, template diffs and case-insensitive
// replacement.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

//! Writes one dump file `log/<time>_<type_log>_<user>.txt` (time "%Y-%m-%d_%H-%M-%S" plus milliseconds).
//! "error_sql" is always written, other types only when `need_write_log`. `type_data` "" means `data` is XML
//! to pretty-print; any other value writes it as it is. Characters of `user_name` that are unsafe in a file
//! name are replaced, so no name writes outside `log/`. Returns the path written, or none.
std::optional<std::string> write_log(const std::string& type_log, std::string_view data, bool need_write_log,
                                     const std::string& type_data = "", const std::string& user_name = "");

//! URL-safe Base64 (with padding) of the SHA-1 of `input_string`: 28 characters, the last "=".
std::string string_to_hash_sha1(std::string_view input_string);

//! Replaces every case-insensitive occurrence of `old_string` (Unicode case, left to right, no overlap; an
//! empty `old_string` matches at every position) by `new_string`, inserted literally.
std::string replace_ignore_case(std::string_view text, std::string_view old_string, std::string_view new_string);
//! Applies replace_ignore_case for each (old, new) pair in order.
std::string replace_ignore_case_cycle(std::string_view text,
                                      const std::vector<std::pair<std::string, std::string>>& strings);

//! The template and a unified diff of its effect, under the banner "===== JINJA [scope] =====", or none
//! when `before` equals `after`.
std::optional<std::string> format_jinja_diff(std::string_view scope, std::string_view template_src,
                                             std::string_view before, std::string_view after);

} // namespace qv
