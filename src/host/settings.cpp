#include "host/settings.h"

#include "common/text.h"

#include <fstream>
#include <sstream>

namespace qv {

std::filesystem::path settings_path(const std::filesystem::path& cwd) {
    std::error_code ec;
    const auto dev = cwd / kDevSettings;
    // Any file-system entry of that name selects the development path, a directory included.
    if (std::filesystem::symlink_status(dev, ec).type() != std::filesystem::file_type::not_found && !ec)
        return std::filesystem::path(kDevSettings);
    return std::filesystem::path(kSettings);
}

Value read_settings(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw SettingsError("cannot open settings file " + path.string());
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad()) throw SettingsError("cannot read settings file " + path.string());
    const std::string text = buf.str();
    // The JSON reader would skip a byte-order mark silently; the file must not carry one.
    if (text.rfind("\xEF\xBB\xBF", 0) == 0)
        throw SettingsError("settings file " + path.string() + " begins with a UTF-8 byte-order mark");
    if (!utf8_valid(text)) throw SettingsError("settings file " + path.string() + " is not UTF-8");
    // Values are copied and compared by recursion: nesting is bounded like a request body's.
    const auto bounded = [&](int depth, Value::parse_event_t, Value&) {
        if (depth > kMaxSettingsDepth)
            throw SettingsError("settings file " + path.string() + " nests deeper than " +
                                std::to_string(kMaxSettingsDepth) + " levels");
        return true;
    };
    try {
        return Value::parse(text, bounded);
    } catch (const SettingsError&) {
        throw;
    } catch (const std::exception& e) {
        throw SettingsError("settings file " + path.string() + " is not valid JSON: " + e.what());
    }
}

std::vector<std::string> missing_required_keys(const Value& settings) {
    std::vector<std::string> missing;
    for (const auto key : kRequiredSettingsKeys)
        if (!settings.is_object() || !settings.contains(key)) missing.emplace_back(key);
    return missing;
}

} // namespace qv
