#pragma once
// The settings file: where it is, how it is read, and which keys start-up expects.
#include "common/value.h"

#include <array>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

inline constexpr std::string_view kDevSettings = "setting_test/settings2.json";
inline constexpr std::string_view kSettings = "setting/settings.json";

inline constexpr std::array<std::string_view, 10> kRequiredSettingsKeys = {
    "SERVER_DB", "CREDENTIAL_DB", "WRITE_LOG", "MAX_ROWS", "CONVERT_FIELDS_TO_STRING",
    "USERS", "USER_GROUPS", "ADMIN_GROUPS", "CREDENTIAL_ACTIVE_DIRECTORY", "LDAP_CACHE_TIMEOUT"};

//! Deepest nesting of lists and maps the settings file may have.
inline constexpr int kMaxSettingsDepth = 256;

//! The settings file cannot be read, is not JSON or nests deeper than kMaxSettingsDepth.
struct SettingsError : std::runtime_error {
    using runtime_error::runtime_error;
};

//! The development settings path when any entry of that name exists under `cwd`, else the regular one.
std::filesystem::path settings_path(const std::filesystem::path& cwd = std::filesystem::current_path());

//! Reads the settings file: UTF-8 JSON without a byte-order mark. Any JSON value is returned; whether it is
//! an object is the caller's check. Throws SettingsError.
Value read_settings(const std::filesystem::path& path);

//! The required keys absent from `settings`, in check order (presence only: a null value passes).
std::vector<std::string> missing_required_keys(const Value& settings);

} // namespace qv
