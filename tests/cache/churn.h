#pragma once
// The records that the concurrency test's writers rewrite over and over, and the check its readers make:
// whatever version of an entry a reader meets, it is whole.
#include "cache/cache.h"

#include <string>

namespace qv::testing {

//! Version `n` of a record's text: over a mebibyte (so it takes the large-text path), every byte after
//! the stamp derived from `n`.
inline std::string churn_text(int n) {
    std::string text = "v" + std::to_string(n) + ":";
    text.append((size_t{3} << 19) + static_cast<size_t>(n % 7) * 4096, static_cast<char>('a' + n % 26));
    return text;
}

//! Whether `v` is none or some whole version of churn_text.
inline bool whole_churn_text(const Value& v) {
    if (v.is_null()) return true;
    if (!v.is_string()) return false;
    const auto& text = v.get_ref<const std::string&>();
    const auto colon = text.find(':');
    if (text.empty() || text[0] != 'v' || colon == std::string::npos) return false;
    return text == churn_text(std::stoi(text.substr(1, colon - 1)));
}

//! One writer's round `n` on `record`: a rewrite of the whole record, a replaced text or a dropped record.
inline void churn(SqliteCacheBase& store, const std::string& record, int n) {
    switch (n % 3) {
    case 0: store.init_base(record, Value{{"user_name", record}, {"n", n}, {"text", churn_text(n)}}); break;
    case 1: store.set_base(record, "text", churn_text(n)); break;
    default: store.remove_base(record);
    }
}

} // namespace qv::testing
