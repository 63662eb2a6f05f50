#include "connectors/connector.h"

#include "common/log.h"
#include "common/text.h"

#include <fmt/format.h>

#include <cmath>
#include <stdexcept>

namespace qv {

std::string credential_text(const Value& credentials, std::string_view key) {
    const Value& v = get_or_none(credentials, key);
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number_integer()) return v.dump();
    if (v.is_number_float()) {
        const double d = v.get<double>();
        if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e15)
            return fmt::format("{}", static_cast<long long>(d));
        return py_float(d);
    }
    if (v.is_null()) throw std::invalid_argument(fmt::format("Missing CREDENTIAL_DB key: {}", py_repr(key)));
    throw std::invalid_argument(fmt::format("CREDENTIAL_DB key {} must be a text or a number", py_repr(key)));
}

std::string mask_secret(std::string text, std::string_view secret) {
    if (secret.empty()) return text;
    return replace_all(text, secret, "********");
}

void log_sql(bool write_log, std::string_view sql_text) {
    if (write_log) logger().debug("===== SQL =====\n{}\n", log_lines(sql_text));
}

} // namespace qv
