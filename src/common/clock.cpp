/*
 * Turns clock readings into formatted local time or a count of seconds. format_local_time walks
 * the pattern itself because strftime has no microseconds: it writes %f as six digits and passes
 * other specifiers on one at a time.
 */
#include "common/clock.h"

#include <fmt/format.h>

#include <ctime>

namespace qv {

std::string format_local_time(std::chrono::system_clock::time_point t, const std::string& pattern) {
    using namespace std::chrono;
    const auto secs = time_point_cast<seconds>(t);
    auto micros = duration_cast<microseconds>(t - secs).count();
    if (micros < 0) micros += 1'000'000;
    const std::time_t tt = system_clock::to_time_t(secs);
    std::tm tm{};
    localtime_r(&tt, &tm);
    std::string out;
    for (size_t i = 0; i < pattern.size(); ++i) {
        // A lone % at the end of the pattern fails this test and is copied as it is.
        if (pattern[i] == '%' && i + 1 < pattern.size()) {
            const char c = pattern[i + 1];
            ++i;
            if (c == 'f') {
                out += fmt::format("{:06d}", micros);
                continue;
            }
            char buf[64];
            const char spec[3] = {'%', c, '\0'};
            const size_t n = std::strftime(buf, sizeof buf, spec, &tm);
            out.append(buf, n);
        } else {
            out += pattern[i];
        }
    }
    return out;
}

double unix_seconds_now() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

} // namespace qv
